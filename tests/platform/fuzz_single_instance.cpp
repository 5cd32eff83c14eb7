// Fuzzes what a second launch may send the running instance: the framing read in pieces of
// any size, and the payload's split into working directory and arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/single_instance_message.h"

using quenda::SingleInstanceReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size; the rest is what arrives on the socket.
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    SingleInstanceReader whole;
    whole.feed(bytes);
    SingleInstanceReader pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.feed(bytes.substr(at, piece));
    if (whole.status() != pieces.status()) std::abort();
    const auto message = whole.message();
    if (pieces.message().args != message.args || pieces.message().cwd != message.cwd) std::abort();

    // Splitting and joining give back the payload exactly; framing it reads it back.
    const auto split = quenda::split_single_instance_payload(bytes);
    if (quenda::join_single_instance_payload(split.cwd, split.args) != bytes) std::abort();
    if (bytes.size() <= quenda::kSingleInstanceMaxPayload) {
        SingleInstanceReader framed;
        framed.feed(quenda::frame_single_instance_message(bytes));
        if (framed.status() == SingleInstanceReader::Status::incomplete) std::abort();
        if (framed.status() == SingleInstanceReader::Status::complete && framed.message().cwd != split.cwd)
            std::abort();
    }
    return 0;
}
