// Okno logging API: adds `okno.log` when the shell API global exists. Each
// level is one call of "plugin:log|log" through the bridge.
(function () {
  'use strict';
  const okno = typeof window !== 'undefined' ? window.okno : undefined;
  if (!okno || okno.log) return;

  const LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });

  // "at fn (file:line:col)" of the caller of a log function, when available.
  function callerLocation() {
    const lines = (new Error().stack || '').split('\n').map((l) => l.trim()).filter(Boolean);
    return lines.length > 3 ? lines[3] : undefined;
  }

  function log(level, message, options = {}) {
    const { file, line, keyValues } = options;
    return window.shellBridge.invoke('plugin:log|log', {
      level,
      message,
      location: callerLocation(),
      file,
      line,
      keyValues,
    });
  }

  async function attachLogger(handler) {
    return okno.event.listen('log://log', (event) => {
      const { level, message } = event.payload;
      handler({ level, message });
    });
  }

  async function attachConsole() {
    return attachLogger(({ level, message }) => {
      switch (level) {
        case LogLevel.Trace: console.log(message); break;
        case LogLevel.Debug: console.debug(message); break;
        case LogLevel.Info: console.info(message); break;
        case LogLevel.Warn: console.warn(message); break;
        case LogLevel.Error: console.error(message); break;
        default: console.log(message);
      }
    });
  }

  okno.log = Object.freeze({
    LogLevel,
    trace: (message, options) => log(LogLevel.Trace, message, options),
    debug: (message, options) => log(LogLevel.Debug, message, options),
    info: (message, options) => log(LogLevel.Info, message, options),
    warn: (message, options) => log(LogLevel.Warn, message, options),
    error: (message, options) => log(LogLevel.Error, message, options),
    attachLogger,
    attachConsole,
  });
})();
