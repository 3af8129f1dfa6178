#include "desktop/bridge_script.hpp"

namespace ombrix::desktop {

// Requests go out as {id, cmd, args}; the native side answers each with
// __OMBRIX_BRIDGE__.resolve(id, ok, value) and sends events as
// __OMBRIX_BRIDGE__.dispatch(event, payload). A rejected promise carries {code, message}.
const char* const kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__OMBRIX__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrix;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function call(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject({ code: 'refused', message: String(error) });
      }
    });
  }

  Object.defineProperty(window, '__OMBRIX_BRIDGE__', {
    value: Object.freeze({
      resolve(id, ok, value) {
        const waiting = pending.get(id);
        if (!waiting) return;
        pending.delete(id);
        if (ok) waiting.resolve(value);
        else waiting.reject(value);
      },
      dispatch(event, payload) {
        for (const listener of Array.from(listeners.values())) {
          if (listener.event !== event) continue;
          try {
            listener.handler({ event, payload });
          } catch (error) {
            console.error(error);
          }
        }
      },
    }),
  });

  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    try {
      await call('event:listen', { event: String(event), id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return id;
  }

  async function unlisten(id) {
    listeners.delete(id);
    await call('event:unlisten', { id });
  }

  const service = (name) => (args) => call(name, args === undefined ? {} : args);

  Object.defineProperty(window, '__OMBRIX__', {
    value: Object.freeze({
      invoke: (cmd, args) => call(cmd, args),
      listen,
      unlisten,
      services: Object.freeze({
        event: Object.freeze({ emit: (event, payload) => call('event:emit', { event, payload: payload === undefined ? null : payload }) }),
        dialog: Object.freeze({ openFolder: service('dialog:openFolder') }),
        path: Object.freeze({ homeDir: () => call('path:homeDir') }),
        opener: Object.freeze({ open: (target) => call('opener:open', { target }) }),
        app: Object.freeze({
          getVersion: () => call('app:getVersion'),
          getName: () => call('app:getName'),
          getIdentifier: () => call('app:getIdentifier'),
        }),
        window: Object.freeze({
          title: () => call('window:title'),
          innerSize: () => call('window:innerSize'),
          outerPosition: () => call('window:outerPosition'),
          isVisible: () => call('window:isVisible'),
          isMaximized: () => call('window:isMaximized'),
          isMinimized: () => call('window:isMinimized'),
          isFocused: () => call('window:isFocused'),
          toggleMaximize: () => call('window:toggleMaximize'),
        }),
        log: Object.freeze({ write: (level, message) => call('log:write', { level, message }) }),
        notification: Object.freeze({
          isPermissionGranted: () => call('notification:isPermissionGranted'),
          requestPermission: () => call('notification:requestPermission'),
          sendNotification: (options) => call('notification:send', options),
        }),
        process: Object.freeze({ restart: () => call('process:restart') }),
        updater: Object.freeze({
          check: () => call('updater:check'),
          // Progress comes back as events of a name of its own, listened to for this call only.
          downloadAndInstall: async (onEvent) => {
            const event = 'updater:progress:' + nextId++;
            const listening = typeof onEvent === 'function'
              ? await listen(event, (message) => onEvent(message.payload))
              : null;
            try {
              return await call('updater:downloadAndInstall', { event });
            } finally {
              if (listening !== null) await unlisten(listening).catch(() => {});
            }
          },
        }),
      }),
    }),
  });
})();
)JS";

}  // namespace ombrix::desktop
