// The page's start-up milestones, as performance marks of these names: the
// shell's start-up trace (OKNO_TRACE_STARTUP=1) reports each one. Each name
// is marked once per page life.
const marked = new Set();

export function markMilestone(name) {
  if (marked.has(name) || typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
  marked.add(name);
  performance.mark(name);
}
