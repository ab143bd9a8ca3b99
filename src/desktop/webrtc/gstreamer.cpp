#include "desktop/webrtc/gstreamer.h"

#include "shared/log.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>

// GLib allocates its table of quarks while it is being loaded, and abandons it on purpose when
// GStreamer's names outgrow it. No suppression can tell that stack from any other g_malloc, so
// the leak check skips what is allocated before the program's own constructors run.
[[gnu::used,
  gnu::section(".preinit_array")]] static void (*const pauseLeakCheck)() = __lsan_disable;
[[gnu::constructor(101)]] static void resumeLeakCheck() { __lsan_enable(); }
#endif

namespace quillmesh::desktop::webrtc::gst {
namespace {

using shared::fail;
using shared::Result;

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    shared::logf("WebRTC error in {}: {}", GST_MESSAGE_SRC_NAME(message),
                 Owned<GError>(error)->message);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

Result<> initialize() {
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return {};
  return fail("GStreamer did not start: {}", error ? Owned<GError>(error)->message : "no reason");
}

Result<GstElement*> addElement(GstElement* bin, const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) return fail("the GStreamer element {} is not installed", factory);
  gst_bin_add(GST_BIN(bin), element);
  return element;
}

int intProperty(void* object, const char* name) {
  int value = 0;
  g_object_get(object, name, &value, nullptr);
  return value;
}

Result<Owned<GstPromise>> call(GstElement* element, const char* action, void* argument) {
  Owned<GstPromise> promise(gst_promise_new());
  g_signal_emit_by_name(element, action, argument, promise.get());
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return fail("interrupted");

  const GstStructure* reply = gst_promise_get_reply(promise.get());
  GError* error = nullptr;
  if (reply != nullptr && gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr)) {
    return fail("{}", Owned<GError>(error)->message);
  }
  return promise;
}

void logErrorsOf(GstElement* pipeline) {
  const Owned<GstBus> bus(gst_element_get_bus(pipeline));
  gst_bus_set_sync_handler(bus.get(), onBusMessage, nullptr, nullptr);
}

}  // namespace quillmesh::desktop::webrtc::gst
