#pragma once
// Reads one message of the bridge's relay out of the script engine that holds it, bounded: no
// more than kMaxBridgeMessageUnits of the page's text is ever copied out.
#include <jsc/jsc.h>

#include <string_view>

#include "platform/bridge.h"
#include "platform/glib_handles.h"

namespace quenda::gtk {

struct BridgeMessageText {
    GBytesPtr bytes;  // UTF-8; none: the value is no message
    MessageExtent extent = MessageExtent::whole;

    std::string_view text() const;
};

// A string is read whole when it has at most kMaxBridgeMessageUnits UTF-16 units, else only its
// first kBridgeCutUnits, cut; an array of one string is a head the relay cut, read as cut (and
// cut again if longer). An unpaired surrogate reads as U+FFFD; anything else has no text.
BridgeMessageText read_bridge_message(JSCValue* value);

}  // namespace quenda::gtk
