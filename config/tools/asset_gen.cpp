// Build-time generator of the embedded front end.
//
//   quenda_asset_gen <front-end folder> <output folder> <name>
//
// writes <name>.bin (every distinct file content as one brotli stream), <name>.S (embeds the
// .bin with .incbin) and <name>.cpp (the perfect-hash table over it and
// quenda::embedded_frontend_table()). The tables stay small even for tens of megabytes of
// front end, so the compiler never sees the file contents. Output depends only on the folder.
#include <brotli/encode.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/tools/asset_phf.h"
#include "platform/error_text.h"
#include "platform/file_io.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBrotliQuality = 9;
constexpr int kBrotliWindowBits = 22;

struct FrontendFile {
    std::string path;  // "/" + relative path with "/" separators
    fs::path disk_path;
    std::size_t stream = 0;  // index into the distinct contents
};

struct Stream {
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> compressed;
    std::size_t size = 0;  // of the content, kept once the content is dropped
    std::size_t offset = 0;
};

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

std::string quoted(const fs::path& p) { return std::string(1, '"').append(p.string()).append(1, '"'); }

std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& p) {
    auto bytes = quenda::read_whole_file(p);
    if (!bytes) return std::unexpected("cannot read front-end file " + quoted(p) + ": " + bytes.error().text);
    return std::move(*bytes);
}

// Sorted walk, following symbolic links (a loop is an error). Anything that is neither a folder
// nor a regular file, or cannot be read, fails the walk: a table must never miss a file.
std::expected<void, std::string> walk(const fs::path& dir, const std::string& prefix,
                                      std::vector<std::pair<dev_t, ino_t>>& ancestors,
                                      std::vector<FrontendFile>& files) {
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
        return std::unexpected("cannot read front-end folder " + quoted(dir) + ": " + quenda::error_text(errno));
    }
    if (!S_ISDIR(dir_st.st_mode)) return std::unexpected("front-end folder " + quoted(dir) + " is not a folder");
    for (const auto& a : ancestors) {
        if (a.first == dir_st.st_dev && a.second == dir_st.st_ino) {
            return std::unexpected("front-end folder " + quoted(dir) + " is inside itself (symbolic link loop)");
        }
    }
    ancestors.emplace_back(dir_st.st_dev, dir_st.st_ino);

    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) return std::unexpected("cannot read front-end folder " + quoted(dir) + ": " + ec.message());
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        const fs::path child = dir / name;
        if (!quenda::is_valid_utf8(name)) return std::unexpected("front-end file name is not UTF-8: " + quoted(child));
        if (name.find('\\') != std::string::npos) {
            return std::unexpected("front-end file name contains a backslash, which no request can reach: " +
                                   quoted(child));
        }
        struct stat st {};
        if (::stat(child.c_str(), &st) != 0) {
            return std::unexpected("cannot read front-end file " + quoted(child) + ": " + quenda::error_text(errno));
        }
        const std::string path = prefix + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (auto r = walk(child, path, ancestors, files); !r) return r;
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(FrontendFile{path, child, 0});
        } else {
            return std::unexpected("front-end file " + quoted(child) + " is not a regular file");
        }
    }
    ancestors.pop_back();
    return {};
}

// Reuses the encoder's large blocks (a 32 MiB hash table at quality 9) across the files one
// thread compresses. Fresh pages for every file cost far more than compressing a small file.
class EncoderMemory {
public:
    EncoderMemory() = default;
    EncoderMemory(const EncoderMemory&) = delete;
    EncoderMemory& operator=(const EncoderMemory&) = delete;
    ~EncoderMemory() {
        for (Header* h : cached_) std::free(h);
    }

    static void* allocate(void* opaque, std::size_t size) {
        auto* self = static_cast<EncoderMemory*>(opaque);
        for (std::size_t i = 0; i < self->cached_.size(); ++i) {
            Header* h = self->cached_[i];
            if (h->size == size) {
                self->cached_.erase(self->cached_.begin() + static_cast<std::ptrdiff_t>(i));
                return h + 1;
            }
        }
        auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        if (h == nullptr) return nullptr;
        h->size = size;
        return h + 1;
    }

    static void release(void* opaque, void* p) {
        if (p == nullptr) return;
        auto* self = static_cast<EncoderMemory*>(opaque);
        Header* h = static_cast<Header*>(p) - 1;
        if (h->size < kCachedMin) {
            std::free(h);
            return;
        }
        if (self->cached_.size() == kCachedMax) {
            std::free(self->cached_.front());
            self->cached_.erase(self->cached_.begin());
        }
        self->cached_.push_back(h);
    }

private:
    struct alignas(16) Header {
        std::size_t size;
    };
    static constexpr std::size_t kCachedMin = 4 * 1024 * 1024;
    static constexpr std::size_t kCachedMax = 4;
    std::vector<Header*> cached_;
};

// The streaming encoder rather than BrotliEncoderCompress: the latter writes a bare 16-bit-window
// stream for empty input, and every stream should declare the same window.
bool compress(Stream& s, EncoderMemory& memory) {
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
        BrotliEncoderCreateInstance(&EncoderMemory::allocate, &EncoderMemory::release, &memory),
        &BrotliEncoderDestroyInstance);
    if (!enc || !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, kBrotliQuality) ||
        !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits) ||
        !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC) ||
        !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                                   static_cast<std::uint32_t>(std::min<std::size_t>(s.content.size(), 1u << 30)))) {
        return false;
    }
    s.compressed.resize(BrotliEncoderMaxCompressedSize(s.content.size()) + 64);
    std::size_t avail_in = s.content.size();
    const std::uint8_t* next_in = s.content.data();
    std::size_t avail_out = s.compressed.size();
    std::uint8_t* next_out = s.compressed.data();
    while (!BrotliEncoderIsFinished(enc.get())) {
        if (avail_out == 0) {
            const std::size_t used = s.compressed.size();
            s.compressed.resize(used * 2);
            next_out = s.compressed.data() + used;
            avail_out = s.compressed.size() - used;
        }
        if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                         nullptr)) {
            return false;
        }
    }
    s.compressed.resize(s.compressed.size() - avail_out);
    s.compressed.shrink_to_fit();
    std::vector<std::uint8_t>().swap(s.content);
    return true;
}

std::expected<void, std::string> compress_all(std::vector<Stream>& streams) {
    // Largest first, so that one big file does not finish last on a single thread.
    std::vector<std::size_t> order(streams.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return streams[a].content.size() > streams[b].content.size();
    });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        EncoderMemory memory;
        for (std::size_t i = next++; i < order.size() && !failed; i = next++) {
            if (!compress(streams[order[i]], memory)) failed = true;
        }
    };
    const unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < n; ++t) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (failed) return std::unexpected(std::string("brotli compression failed"));
    return {};
}

std::string sha256_source(const std::vector<std::uint8_t>& content) {
    Digest digest{};
    crypto_hash_sha256(digest.data(), content.data(), content.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

std::string c_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out.push_back(ch);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    return out + "\"";
}

std::expected<void, std::string> write_atomically(const fs::path& p, std::string_view bytes) {
    const fs::path tmp = p.string() + ".tmp";
    if (!quenda::write_whole_file(tmp, bytes)) return std::unexpected("cannot write " + quoted(tmp));
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) return std::unexpected("cannot write " + quoted(p) + ": " + ec.message());
    return {};
}

std::expected<void, std::string> generate(const fs::path& folder, const fs::path& out_dir, const std::string& name) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        })) {
        return std::unexpected("output name must be letters, digits and '_': " + name);
    }

    std::vector<FrontendFile> files;
    std::vector<std::pair<dev_t, ino_t>> ancestors;
    if (auto r = walk(folder, "", ancestors, files); !r) return r;

    // Identical contents share one stream; the first file with a content decides its position.
    std::vector<Stream> streams;
    std::map<Digest, std::size_t> by_digest;
    std::vector<std::pair<std::string, std::string>> global_hashes;  // (path, source)
    for (FrontendFile& f : files) {
        auto content = read_file(f.disk_path);
        if (!content) return std::unexpected(content.error());
        if (f.path.ends_with(".js")) global_hashes.emplace_back(f.path, sha256_source(*content));
        Digest digest{};
        crypto_hash_sha256(digest.data(), content->data(), content->size());
        auto [it, inserted] = by_digest.try_emplace(digest, streams.size());
        if (inserted) {
            const std::size_t size = content->size();
            streams.push_back(Stream{.content = std::move(*content), .compressed = {}, .size = size, .offset = 0});
        }
        f.stream = it->second;
    }
    if (auto r = compress_all(streams); !r) return r;

    std::string blob;
    for (Stream& s : streams) {
        s.offset = blob.size();
        blob.append(reinterpret_cast<const char*>(s.compressed.data()), s.compressed.size());
    }

    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const FrontendFile& f : files) keys.push_back(f.path);
    auto phf = quenda::build_asset_phf(keys);
    if (!phf) return std::unexpected(phf.error());
    std::vector<const FrontendFile*> by_slot(files.size(), nullptr);
    for (std::size_t i = 0; i < files.size(); ++i) by_slot[phf->slots[i]] = &files[i];

    const std::string blob_symbol = "quenda_assets_" + name + "_blob";
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return std::unexpected("cannot create " + quoted(out_dir) + ": " + ec.message());
    const fs::path bin_path = fs::absolute(out_dir / (name + ".bin"));

    std::ostringstream cpp;
    cpp << "// Generated by quenda_asset_gen: " << files.size() << " files, " << streams.size() << " distinct streams, "
        << blob.size() << " stored bytes. Do not edit.\n"
        << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n#include \"config/assets.h\"\n\n";
    if (!blob.empty()) cpp << "extern \"C\" const std::uint8_t " << blob_symbol << "[" << blob.size() << "];\n\n";
    cpp << "namespace {\nusing namespace quenda;\n\n";
    if (!files.empty()) {
        cpp << "constinit const DisplacementPair kDisplacements[] = {\n";
        for (const auto& d : phf->displacements) cpp << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
        cpp << "};\n\nconstinit const AssetEntry kEntries[] = {\n";
        for (const FrontendFile* f : by_slot) {
            const Stream& s = streams[f->stream];
            cpp << "    {std::string_view(" << c_string(f->path) << ", " << f->path.size() << "), std::span<const "
                << "std::uint8_t>(" << blob_symbol << " + " << s.offset << ", " << s.compressed.size() << "), "
                << s.size << "u},\n";
        }
        cpp << "};\n\n";
    }
    if (!global_hashes.empty()) {
        cpp << "constinit const CspSourceHash kGlobalHashes[] = {\n";
        for (const auto& [path, source] : global_hashes) {
            cpp << "    {CspHashKind::script, " << c_string(source) << "},  // " << c_string(path) << "\n";
        }
        cpp << "};\n\n";
    }
    char key_text[32];
    std::snprintf(key_text, sizeof key_text, "0x%016llxULL", static_cast<unsigned long long>(phf->hash_key));
    cpp << "constinit const EmbeddedAssetTable kTable{\n"
        << "    AssetMap{" << (files.empty() ? "{}, {}" : "kDisplacements, kEntries") << ", " << key_text << "},\n"
        << "    " << (global_hashes.empty() ? "std::span<const CspSourceHash>{}" : "kGlobalHashes") << ",\n"
        << "    PageHashMap{{}, {}, " << key_text << "},\n};\n\n"
        << "}  // namespace\n\n"
        << "const quenda::EmbeddedAssetTable& quenda::embedded_frontend_table() { return kTable; }\n";

    std::string incbin_path;
    for (const char c : bin_path.string()) {
        if (c == '"' || c == '\\') incbin_path.push_back('\\');
        incbin_path.push_back(c);
    }
    std::ostringstream asm_src;
    asm_src << "/* Generated by quenda_asset_gen. Do not edit. */\n"
            << "    .section .rodata." << blob_symbol << ",\"a\",@progbits\n"
            << "    .globl " << blob_symbol << "\n"
            << "    .hidden " << blob_symbol << "\n"
            << "    .type " << blob_symbol << ", @object\n"
            << blob_symbol << ":\n"
            << "    .incbin \"" << incbin_path << "\"\n"
            << "    .size " << blob_symbol << ", . - " << blob_symbol << "\n"
            << "    .section .note.GNU-stack,\"\",@progbits\n";

    // The .bin first: the .S names it, and a half-written set must never look complete.
    if (auto r = write_atomically(bin_path, blob); !r) return r;
    if (auto r = write_atomically(out_dir / (name + ".cpp"), cpp.str()); !r) return r;
    if (auto r = write_atomically(out_dir / (name + ".S"), asm_src.str()); !r) return r;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <front-end folder> <output folder> <name>\n",
                     argc > 0 ? argv[0] : "quenda_asset_gen");
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "quenda_asset_gen: libsodium could not be initialised\n");
        return 1;
    }
    if (auto r = generate(argv[1], argv[2], argv[3]); !r) {
        std::fprintf(stderr, "quenda_asset_gen: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
