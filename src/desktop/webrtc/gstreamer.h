// Ownership and call helpers for GStreamer's C interface. Include it from .cpp files only.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>

#include "shared/error.h"

namespace quillmesh::desktop::webrtc::gst {

struct Release {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
  void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
  void operator()(GstWebRTCSessionDescription* sdp) const {
    gst_webrtc_session_description_free(sdp);
  }
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(gchar* text) const { g_free(text); }
  // Everything else is a GObject.
  void operator()(void* object) const { g_object_unref(object); }
};

template <typename T>
using Owned = std::unique_ptr<T, Release>;

// Loads GStreamer's plugin registry on the first call, which can take seconds. Thread-safe.
shared::Result<> initialize();

// A new element inside `bin`, which owns it; fails when its plugin is not installed.
shared::Result<GstElement*> addElement(GstElement* bin, const char* factory);

// A property that holds an object, a text or a boxed value; null when it is unset or `object` is.
template <typename T>
Owned<T> property(void* object, const char* name) {
  T* value = nullptr;
  if (object != nullptr) g_object_get(object, name, &value, nullptr);
  return Owned<T>(value);
}

// A property that holds a number or an enumeration.
int intProperty(void* object, const char* name);

// Emits an action signal that answers through a promise, and blocks for the answer. Never call it
// from one of the element's own callbacks.
shared::Result<Owned<GstPromise>> call(GstElement* element, const char* action, void* argument);

// Logs the pipeline's errors and drops its other messages, which would pile up unread.
void logErrorsOf(GstElement* pipeline);

}  // namespace quillmesh::desktop::webrtc::gst
