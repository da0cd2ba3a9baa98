// Okno shell API: the page global `okno`, one namespace per core command set
// (app, event, image, menu, path, tray, webview, window) and a few utility
// classes. Every call goes through `shellBridge.invoke`; what the shell
// refuses rejects with the refusal text.
(function () {
  'use strict';
  if (typeof window === 'undefined' || window.okno || !window.shellBridge) return;

  const bridge = window.shellBridge;
  function invoke(cmd, args = {}, options) {
    return bridge.invoke(cmd, args, options);
  }
  function call(plugin, command, args = {}) {
    return invoke('plugin:' + plugin + '|' + command, args);
  }

  // Handlers that the page registers for shell callbacks, by numeric id.
  const callbacks = new Map();
  let nextCallback = 1;
  function transformCallback(handler, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (payload) => {
      if (once) callbacks.delete(id);
      return handler && handler(payload);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, payload) {
    const handler = callbacks.get(id);
    if (handler) handler(payload);
  }

  // A shell-side object reached by its resource id.
  class Resource {
    #rid;
    constructor(rid) {
      this.#rid = rid;
    }
    get rid() {
      return this.#rid;
    }
    async close() {
      return call('resources', 'close', { rid: this.rid });
    }
  }

  // A channel: messages from the shell, delivered in order by index.
  class Channel {
    #onmessage = () => {};
    #next = 0;
    #pending = new Map();
    constructor(onmessage) {
      if (onmessage) this.#onmessage = onmessage;
      this.id = transformCallback(({ message, index }) => {
        if (index === this.#next) {
          this.#onmessage(message);
          this.#next += 1;
          while (this.#pending.has(this.#next)) {
            const next = this.#pending.get(this.#next);
            this.#pending.delete(this.#next);
            this.#onmessage(next);
            this.#next += 1;
          }
        } else {
          this.#pending.set(index, message);
        }
      });
    }
    set onmessage(handler) {
      this.#onmessage = handler;
    }
    get onmessage() {
      return this.#onmessage;
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  function toBytes(data) {
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return data;
  }

  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await call('image', 'new', { rgba: toBytes(rgba), width, height }));
    }
    static async fromBytes(bytes) {
      return new Image(await call('image', 'from_bytes', { bytes: toBytes(bytes) }));
    }
    static async fromPath(path) {
      return new Image(await call('image', 'from_path', { path }));
    }
    async rgba() {
      return new Uint8Array(await call('image', 'rgba', { rid: this.rid }));
    }
    async size() {
      return call('image', 'size', { rid: this.rid });
    }
  }

  const app = Object.freeze({
    getName: () => call('app', 'name'),
    getVersion: () => call('app', 'version'),
    getIdentifier: () => call('app', 'identifier'),
    getBundleType: () => call('app', 'bundle_type'),
    getOknoVersion: () => call('app', 'okno_version'),
    supportsMultipleWindows: () => call('app', 'supports_multiple_windows'),
    onBackButtonPress: async (handler) => {
      const channel = new Channel(handler);
      await call('app', 'register_listener', { event: 'back-button', handler: channel });
      return () => call('app', 'remove_listener', { event: 'back-button', channelId: channel.id });
    },
  });

  const EventTargets = Object.freeze({ Any: 'Any', Window: 'Window', Webview: 'Webview' });
  async function listen(event, handler, options = {}) {
    const target = options.target === undefined ? { kind: 'Any' } : options.target;
    const id = await call('event', 'listen', { event, target, handler: transformCallback(handler) });
    return () => unlisten(event, id);
  }
  async function once(event, handler, options = {}) {
    const stop = await listen(event, (e) => {
      stop();
      handler(e);
    }, options);
    return stop;
  }
  function unlisten(event, eventId) {
    return call('event', 'unlisten', { event, eventId });
  }
  const event = Object.freeze({
    EventTargets: EventTargets,
    listen,
    once,
    unlisten,
    emit: (name, payload) => call('event', 'emit', { event: name, payload }),
    emitTo: (target, name, payload) => call('event', 'emit_to', { target, event: name, payload }),
  });

  const image = Object.freeze({ Image });

  class MenuItemBase extends Resource {
    constructor(rid, id, kind) {
      super(rid);
      this.id = id;
      this.kind = kind;
    }
    async text() {
      return call('menu', 'text', { rid: this.rid, kind: this.kind });
    }
    async setText(text) {
      return call('menu', 'set_text', { rid: this.rid, kind: this.kind, text });
    }
    async isEnabled() {
      return call('menu', 'is_enabled', { rid: this.rid, kind: this.kind });
    }
    async setEnabled(enabled) {
      return call('menu', 'set_enabled', { rid: this.rid, kind: this.kind, enabled });
    }
    async isChecked() {
      return call('menu', 'is_checked', { rid: this.rid, kind: this.kind });
    }
    async setChecked(checked) {
      return call('menu', 'set_checked', { rid: this.rid, kind: this.kind, checked });
    }
    async setAccelerator(accelerator) {
      return call('menu', 'set_accelerator', { rid: this.rid, kind: this.kind, accelerator });
    }
    async setIcon(icon) {
      return call('menu', 'set_icon', { rid: this.rid, kind: this.kind, icon });
    }
  }
  class Menu extends MenuItemBase {
    static async new(options = {}) {
      const [rid, id] = await call('menu', 'new', { kind: 'Menu', options });
      return new Menu(rid, id, 'Menu');
    }
    static async default() {
      const [rid, id] = await call('menu', 'create_default');
      return new Menu(rid, id, 'Menu');
    }
    async append(items) {
      return call('menu', 'append', { rid: this.rid, kind: this.kind, items: [].concat(items).map(itemRef) });
    }
    async prepend(items) {
      return call('menu', 'prepend', { rid: this.rid, kind: this.kind, items: [].concat(items).map(itemRef) });
    }
    async insert(items, position) {
      return call('menu', 'insert', { rid: this.rid, kind: this.kind, items: [].concat(items).map(itemRef), position });
    }
    async remove(item) {
      return call('menu', 'remove', { rid: this.rid, kind: this.kind, item: itemRef(item) });
    }
    async removeAt(position) {
      return call('menu', 'remove_at', { rid: this.rid, kind: this.kind, position });
    }
    async items() {
      return call('menu', 'items', { rid: this.rid, kind: this.kind });
    }
    async get(id) {
      return call('menu', 'get', { rid: this.rid, kind: this.kind, id });
    }
    async popup(at, window) {
      return call('menu', 'popup', { rid: this.rid, kind: this.kind, window: window ? window.label : null, at });
    }
    async setAsAppMenu() {
      return call('menu', 'set_as_app_menu', { rid: this.rid });
    }
    async setAsWindowMenu(window) {
      return call('menu', 'set_as_window_menu', { rid: this.rid, window: window ? window.label : null });
    }
    async setAsHelpMenuForNSApp() {
      return call('menu', 'set_as_help_menu_for_nsapp', { rid: this.rid });
    }
    async setAsWindowsMenuForNSApp() {
      return call('menu', 'set_as_windows_menu_for_nsapp', { rid: this.rid });
    }
  }
  function itemRef(item) {
    return item instanceof MenuItemBase ? [item.rid, item.kind] : item;
  }
  const menu = Object.freeze({ Menu, MenuItemBase });

  const BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8,
    Public: 9, Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15,
    AppCache: 16, AppLog: 17, Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  });
  const dir = (directory) => () => call('path', 'resolve_directory', { directory });
  const path = Object.freeze({
    BaseDirectory,
    sep: () => '/',
    delimiter: () => ':',
    appConfigDir: dir(BaseDirectory.AppConfig),
    appDataDir: dir(BaseDirectory.AppData),
    appLocalDataDir: dir(BaseDirectory.AppLocalData),
    appCacheDir: dir(BaseDirectory.AppCache),
    appLogDir: dir(BaseDirectory.AppLog),
    audioDir: dir(BaseDirectory.Audio),
    cacheDir: dir(BaseDirectory.Cache),
    configDir: dir(BaseDirectory.Config),
    dataDir: dir(BaseDirectory.Data),
    localDataDir: dir(BaseDirectory.LocalData),
    desktopDir: dir(BaseDirectory.Desktop),
    documentDir: dir(BaseDirectory.Document),
    downloadDir: dir(BaseDirectory.Download),
    executableDir: dir(BaseDirectory.Executable),
    fontDir: dir(BaseDirectory.Font),
    homeDir: dir(BaseDirectory.Home),
    pictureDir: dir(BaseDirectory.Picture),
    publicDir: dir(BaseDirectory.Public),
    resourceDir: dir(BaseDirectory.Resource),
    runtimeDir: dir(BaseDirectory.Runtime),
    templateDir: dir(BaseDirectory.Template),
    videoDir: dir(BaseDirectory.Video),
    tempDir: dir(BaseDirectory.Temp),
    resolveResource: (resourcePath) =>
      call('path', 'resolve_directory', { directory: BaseDirectory.Resource, path: resourcePath }),
    resolve: (...paths) => call('path', 'resolve', { paths }),
    normalize: (p) => call('path', 'normalize', { path: p }),
    join: (...paths) => call('path', 'join', { paths }),
    dirname: (p) => call('path', 'dirname', { path: p }),
    extname: (p) => call('path', 'extname', { path: p }),
    basename: (p, ext) => call('path', 'basename', { path: p, ext }),
    isAbsolute: (p) => call('path', 'is_absolute', { path: p }),
  });

  class TrayIcon extends Resource {
    constructor(rid, id) {
      super(rid);
      this.id = id;
    }
    static async getById(id) {
      const rid = await call('tray', 'get_by_id', { id });
      return rid ? new TrayIcon(rid, id) : null;
    }
    static async removeById(id) {
      return call('tray', 'remove_by_id', { id });
    }
    static async new(options = {}) {
      const handler = new Channel(options.action);
      const [rid, id] = await call('tray', 'new', { options: { ...options, action: undefined }, handler });
      return new TrayIcon(rid, id);
    }
    async setIcon(icon) {
      return call('tray', 'set_icon', { rid: this.rid, icon });
    }
    async setMenu(m) {
      return call('tray', 'set_menu', { rid: this.rid, menu: m ? [m.rid, m.kind] : null });
    }
    async setTooltip(tooltip) {
      return call('tray', 'set_tooltip', { rid: this.rid, tooltip });
    }
    async setTitle(title) {
      return call('tray', 'set_title', { rid: this.rid, title });
    }
    async setVisible(visible) {
      return call('tray', 'set_visible', { rid: this.rid, visible });
    }
    async setTempDirPath(p) {
      return call('tray', 'set_temp_dir_path', { rid: this.rid, path: p });
    }
    async setIconAsTemplate(asTemplate) {
      return call('tray', 'set_icon_as_template', { rid: this.rid, asTemplate });
    }
    async setIconWithAsTemplate(icon, asTemplate) {
      return call('tray', 'set_icon_with_as_template', { rid: this.rid, icon, asTemplate });
    }
    async setShowMenuOnLeftClick(onLeft) {
      return call('tray', 'set_show_menu_on_left_click', { rid: this.rid, onLeft });
    }
  }
  const tray = Object.freeze({ TrayIcon });

  // The page's own window and web view are "main" (the shell's one window).
  class Webview {
    constructor(label) {
      this.label = label;
    }
    static getCurrent() {
      return new Webview('main');
    }
    static async getAll() {
      return (await call('webview', 'get_all_webviews')).map((w) => new Webview(w.label || w));
    }
    position() {
      return call('webview', 'webview_position', { label: this.label });
    }
    size() {
      return call('webview', 'webview_size', { label: this.label });
    }
    toggleDevtools() {
      return call('webview', 'internal_toggle_devtools', { label: this.label });
    }
  }
  const webview = Object.freeze({ Webview, getCurrentWebview: Webview.getCurrent, getAllWebviews: Webview.getAll });

  const windowQueries = [
    'activity_name', 'current_monitor', 'cursor_position', 'inner_position', 'inner_size',
    'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen',
    'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible',
    'outer_position', 'outer_size', 'scale_factor', 'scene_identifier', 'theme', 'title',
  ];
  const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  class Window {
    constructor(label) {
      this.label = label;
    }
    static getCurrent() {
      return new Window('main');
    }
    static async getAll() {
      return (await call('window', 'get_all_windows')).map((label) => new Window(label));
    }
    toggleMaximize() {
      return call('window', 'internal_toggle_maximize', { label: this.label });
    }
    listen(name, handler) {
      return listen(name, handler, { target: { kind: 'Window', label: this.label } });
    }
    emit(name, payload) {
      return event.emit(name, payload);
    }
  }
  for (const command of windowQueries) {
    Window.prototype[camel(command)] = function () {
      return call('window', command, { label: this.label });
    };
  }
  const window_ = Object.freeze({
    Window,
    getCurrentWindow: Window.getCurrent,
    getAllWindows: Window.getAll,
    availableMonitors: () => call('window', 'available_monitors'),
    primaryMonitor: () => call('window', 'primary_monitor'),
    monitorFromPoint: (x, y) => call('window', 'monitor_from_point', { x, y }),
    cursorPosition: () => call('window', 'cursor_position'),
  });

  const core = Object.freeze({ invoke, transformCallback, unregisterCallback, Resource, Channel });

  Object.defineProperty(window, 'okno', {
    value: {
      core,
      app,
      event,
      image,
      menu,
      path,
      tray,
      webview,
      window: window_,
      __runCallback: runCallback,
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
