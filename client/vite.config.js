import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import bundleLicences from './scripts/licences.js';

// Ionic's component modules register custom elements as a side effect of being
// imported; marking them side-effect free lets the bundler drop every component
// the pages never use (otherwise the whole kit ends up in the main module).
const ionicComponents = '/node_modules/@ionic/core/components/';

const slashed = (id) => id.replaceAll('\\', '/');
const scriptOf = (pattern) => (id) => /\.m?js$/.test(id) && pattern.test(slashed(id));

// The component kit in four modules of its own beside the main module (the
// client's own code), each named by a modulepreload link of the entry page so
// that the web view fetches them side by side. Only what the start needs
// ($initial): the kit's lazily imported modules keep their own chunks. A
// group takes the modules its members import, so the lower layers come first
// (higher priority): the custom-element runtime and helpers, the components,
// the icons, then the Vue layer (with Vue and the router it is built on).
const kitModules = [
  {
    name: 'ionic-core',
    test: (id) => scriptOf(/\/node_modules\/(@ionic\/core|@stencil\/core)\//)(id) && !/\/components\/ion-/.test(slashed(id)),
    priority: 4,
  },
  { name: 'ionic-components', test: scriptOf(/\/node_modules\/@ionic\/core\/components\/ion-/), priority: 3 },
  { name: 'ionicons', test: scriptOf(/\/node_modules\/ionicons\//), priority: 2 },
  { name: 'ionic-vue', test: scriptOf(/\/node_modules\/@ionic\/vue(-router)?\//), priority: 1 },
].map((group) => ({ ...group, tags: ['$initial'] }));

export default defineConfig({
  base: '/',
  plugins: [
    vue(),
    // Ionic's Vue packages ship no licence file of their own: they come from
    // the repository of @ionic/core under the same licence.
    bundleLicences({ licenceFrom: { '@ionic/vue': '@ionic/core', '@ionic/vue-router': '@ionic/core' } }),
  ],
  build: {
    rolldownOptions: {
      treeshake: {
        moduleSideEffects: (id) => !slashed(id).includes(ionicComponents),
      },
      output: {
        codeSplitting: { groups: kitModules },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
  },
});
