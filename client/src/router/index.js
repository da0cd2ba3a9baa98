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

export default router;
