import { inject } from 'vue';
import { createRouter, createWebHistory } from '@ionic/vue-router';

import TimersList from '../pages/TimersList.vue';
import Timer from '../pages/Timer.vue';
import TimerUpdate from '../pages/TimerUpdate.vue';

const routes = [
  { path: '/', redirect: '/timers' },
  { path: '/timers', name: 'Timers', component: TimersList },
  { path: '/timer/:id', name: 'Timer', component: Timer },
  { path: '/timer-update/:id', name: 'TimerUpdate', component: TimerUpdate },
];

const router = createRouter({
  history: createWebHistory('/'),
  routes,
});

/**
 * Makes every step back in the web view's history a back navigation of the
 * page stack, so that the page left is unmounted and its next opening is a
 * new instance. Call once the router is installed on `app`.
 *
 * The kit keeps its own record of which page pushed which, starting with the
 * page the client starts on. After a reload that page was pushed by a history
 * entry the kit never saw, so it takes a step back from it for a sideways
 * move (direction "none"), which leaves the page mounted (hidden, its timers
 * running) and hands the same instance out again. This client navigates
 * linearly (push and back only), so such a step is a plain step back.
 */
export function makeHistoryStepsBackLinear(app) {
  const navManager = app.runWithContext(() => inject('navManager'));
  navManager.registerHistoryChangeListener((routeInfo) => {
    if (routeInfo.routerAction === 'pop' && routeInfo.routerDirection === 'none') {
      routeInfo.routerDirection = 'back';
    }
  });
}

export default router;
