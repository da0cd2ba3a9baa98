import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// Ionic's component modules register custom elements as a side effect of being
// imported; marking them side-effect free lets the bundler drop every component
// the pages never use (otherwise the whole kit ends up in the main module).
const ionicComponents = '/node_modules/@ionic/core/components/';

export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    rolldownOptions: {
      treeshake: {
        moduleSideEffects: (id) => !id.replaceAll('\\', '/').includes(ionicComponents),
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
  },
});
