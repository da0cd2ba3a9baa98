// Okno SQL API: adds `okno.sql` when the shell API global exists.
(function () {
  'use strict';
  const okno = typeof window !== 'undefined' ? window.okno : undefined;
  if (!okno || okno.sql) return;
  const invoke = (command, args) => window.shellBridge.invoke('plugin:sql|' + command, args);

  class Database {
    constructor(path) {
      this.path = path;
    }
    static async load(path) {
      return new Database(await invoke('load', { db: path }));
    }
    static get(path) {
      return new Database(path);
    }
    async execute(query, bindValues) {
      const [rowsAffected, lastInsertId] = await invoke('execute', { db: this.path, query, values: bindValues || [] });
      return { lastInsertId, rowsAffected };
    }
    async select(query, bindValues) {
      return invoke('select', { db: this.path, query, values: bindValues || [] });
    }
    async close(db) {
      return invoke('close', { db });
    }
  }

  okno.sql = Object.freeze({ Database });
})();
