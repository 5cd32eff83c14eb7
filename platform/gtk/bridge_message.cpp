#include "platform/gtk/bridge_message.h"

namespace quenda::gtk {
namespace {

using JSCValuePtr = GObjectPtr<JSCValue>;

// The engine's own methods measure and cut a string where it lies; nothing of it is copied out
// before the text is made. Only built-in functions run: no script is compiled in the engine's
// context.

// A string as an object of the engine, to call its methods on.
JSCValuePtr string_object(JSCContext* context, JSCValue* string) {
    JSCValuePtr make(jsc_context_get_value(context, "Object"));
    if (!make || !jsc_value_is_function(make.get())) return nullptr;
    return JSCValuePtr(jsc_value_function_call(make.get(), JSC_TYPE_VALUE, string, G_TYPE_NONE));
}

double length_of(JSCValue* object) {
    JSCValuePtr length(jsc_value_object_get_property(object, "length"));
    return length && jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : -1;
}

// The UTF-8 of a string (as an object) whole, or of its first kBridgeCutUnits units when cut.
// Converting stops at an unpaired surrogate; made well-formed first, every unit is at least a
// byte, which the bounds of a message rely on.
GBytesPtr utf8_of(JSCContext* context, JSCValuePtr object, MessageExtent extent) {
    if (!object || !jsc_value_is_object(object.get())) return nullptr;
    if (extent == MessageExtent::cut) {
        JSCValuePtr head(jsc_value_object_invoke_method(object.get(), "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                        static_cast<int>(kBridgeCutUnits), G_TYPE_NONE));
        if (!head || !jsc_value_is_string(head.get())) return nullptr;
        object = string_object(context, head.get());
        if (!object || !jsc_value_is_object(object.get())) return nullptr;
    }
    JSCValuePtr well_formed(jsc_value_object_invoke_method(object.get(), "toWellFormed", G_TYPE_NONE));
    if (!well_formed || !jsc_value_is_string(well_formed.get())) return nullptr;
    return GBytesPtr(jsc_value_to_string_as_bytes(well_formed.get()));
}

BridgeMessageText read(JSCContext* context, JSCValue* value) {
    if (jsc_value_is_array(value)) {
        if (length_of(value) != 1) return {};
        JSCValuePtr head(jsc_value_object_get_property_at_index(value, 0));
        if (!head || !jsc_value_is_string(head.get())) return {};
        return {utf8_of(context, string_object(context, head.get()), MessageExtent::cut), MessageExtent::cut};
    }
    if (!jsc_value_is_string(value)) return {};
    JSCValuePtr object = string_object(context, value);
    if (!object || !jsc_value_is_object(object.get())) return {};
    const auto extent =
        length_of(object.get()) > double(kMaxBridgeMessageUnits) ? MessageExtent::cut : MessageExtent::whole;
    return {utf8_of(context, std::move(object), extent), extent};
}

}  // namespace

std::string_view BridgeMessageText::text() const {
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return {data, size};
}

BridgeMessageText read_bridge_message(JSCValue* value) {
    JSCContext* context = jsc_value_get_context(value);
    BridgeMessageText message = read(context, value);
    // The context is the engine's, shared with what else it reads: nothing of this is left in it.
    jsc_context_clear_exception(context);
    return message;
}

}  // namespace quenda::gtk
