// The page bridge's web process extension: it tells the browser the origin
// of the frame that made a window.external call.
//
// When a frame's page-world window object is made (before any page script,
// and before the bridge's own user script), prompt is wrapped. A call whose
// message is the bridge's marker becomes a prompt whose message is the frame
// tag, the browser's secret and the frame's security origin as the engine
// serializes it (bridge_wire.h); the request text passes unchanged. Any other
// prompt goes to the engine's prompt as it was.
//
// The origin is the document's own, not its address: a document of the
// service's address in a sandbox (the iframe attribute or a CSP sandbox
// header) has an opaque origin and tags "null". The wrapper reads it through
// the engine's own getter of the window's origin, taken together with the
// engine's prompt when the window is made, so a page that replaces
// window.origin, Reflect or the getter's prototype later changes nothing the
// tag says. Without that getter nothing is wrapped and every bridge call is
// refused.
//
// The browser gives the secret as the extension's initialization data (a
// string); without it nothing is wrapped and every bridge call is refused.
//
// Thread: the web process's main thread (the engine's signals and script).
// The extension keeps the secret for the life of the web process.
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "platform/browser/bridge_wire.h"

namespace {

std::string g_secret;

// The installer runs in the frame's page world before any page script:
// primordials are taken while they are the engine's own.
constexpr const char* kInstaller =
    "(function (win, raw, tagged, marker) {\n"
    "  'use strict';\n"
    "  var apply = Reflect.apply, define = Object.defineProperty;\n"
    "  var own = Object.getOwnPropertyDescriptor, proto = Object.getPrototypeOf, found;\n"
    "  for (var o = win; o && !found; o = proto(o)) found = own(o, 'origin');\n"
    "  var origin = found && found.get;\n"
    "  if (typeof origin !== 'function') return;\n"
    "  var wrapped = {prompt: function (message, text) {\n"
    "    if (arguments.length >= 1 && message === marker)\n"
    "      return tagged(raw, typeof text === 'string' ? text : '', apply(origin, win, []));\n"
    "    return apply(raw, win, arguments);\n"
    "  }}.prompt;\n"
    "  define(win, 'prompt', {value: wrapped, writable: true, enumerable: true, configurable: true});\n"
    "})";

// tagged(raw, text, origin): the engine's prompt with the frame tag as
// message; origin is what the engine's getter answered for the frame.
JSCValue* Tagged(JSCValue* raw, JSCValue* text, JSCValue* origin, gpointer) {
  std::string message(browser::kFrameTag);
  message += g_secret;
  message += browser::kTagEnd;
  // Anything but a string names no origin, and is refused by the browser.
  if (jsc_value_is_string(origin)) {
    char* serialized = jsc_value_to_string(origin);
    message += serialized ? serialized : "";
    g_free(serialized);
  }
  return jsc_value_function_call(raw, G_TYPE_STRING, message.c_str(), JSC_TYPE_VALUE, text, G_TYPE_NONE);
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* raw = jsc_value_object_get_property(global, "prompt");
  JSCValue* installer = jsc_context_evaluate(context, kInstaller, -1);
  if (jsc_value_is_function(raw) && jsc_value_is_function(installer)) {
    JSCValue* tagged = jsc_value_new_function(context, "tagged", G_CALLBACK(Tagged), nullptr, nullptr,
                                              JSC_TYPE_VALUE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    const std::string marker(browser::kExternalMarker);
    JSCValue* done = jsc_value_function_call(installer, JSC_TYPE_VALUE, global, JSC_TYPE_VALUE, raw,
                                             JSC_TYPE_VALUE, tagged, G_TYPE_STRING, marker.c_str(), G_TYPE_NONE);
    g_object_unref(done);
    g_object_unref(tagged);
  }
  jsc_context_clear_exception(context);
  g_object_unref(installer);
  g_object_unref(raw);
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                              const GVariant* data) {
  if (data == nullptr || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)) return;
  g_secret = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  if (g_secret.empty()) return;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   nullptr);
}
