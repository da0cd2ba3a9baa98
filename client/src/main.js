import { createApp } from 'vue';
import { IonicVue } from '@ionic/vue';

import App from './App.vue';
import router, { makeHistoryStepsBackLinear } from './router';
import { markMilestone } from './milestones.js';

// The kit's global styles follow the pages' own scoped styles.
import '@ionic/vue/css/core.css';
import '@ionic/vue/css/normalize.css';
import '@ionic/vue/css/structure.css';
import '@ionic/vue/css/typography.css';
import '@ionic/vue/css/padding.css';
import '@ionic/vue/css/float-elements.css';
import '@ionic/vue/css/text-alignment.css';
import '@ionic/vue/css/text-transformation.css';
import '@ionic/vue/css/flex-utils.css';
import '@ionic/vue/css/display.css';

const app = createApp(App).use(IonicVue).use(router);
makeHistoryStepsBackLinear(app);

router.isReady().then(() => {
  app.mount('#app');
  markMilestone('main module evaluated (app mounted)');
});
