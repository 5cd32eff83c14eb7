/*
 * Finds, checks and starts application updates. A manifest is read as JSON into a version, notes,
 * a date and either one package or one package per platform. The package for this build's target,
 * architecture and bundle type is picked only when the manifest's version is newer than the
 * running one. A download streams into PackageBytes, address space that is reserved first and
 * committed as bytes arrive, while PackageHasher feeds the minisign verifier from a second thread;
 * the signature is checked once every byte is in. Installing takes the package as the installer,
 * or extracts the one ".run" entry of a ZIP, writes it into a new private folder under the first
 * usable temporary root and starts it detached.
 */
#include "platform/updater.h"
#include "platform/cat.h"
#include "platform/error_text.h"
#include "platform/process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <concepts>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace quenda {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A date and time of RFC 3339 with a long fraction of a second still fits.
constexpr std::size_t kMaxQuotedDateBytes = 64;

// ---- manifest -------------------------------------------------------------------------------

bool two_digits(std::string_view s, std::size_t at, int& out) {
    // Both characters must be ASCII digits and lie inside s, so a string cut short fails instead
    // of reading past its end.
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// date-time of RFC 3339: YYYY-MM-DD, "T" (or "t" or a space), hh:mm:ss[.frac], "Z" or +hh:mm.
bool is_rfc3339(std::string_view s) {
    int y1, y2, mo, d, h, mi, sec;
    // The minimum of 20 covers the fixed 19 characters of date and time plus at least one for the
    // zone, so every fixed index read here, and s[19] below, exists.
    if (s.size() < 20 || !two_digits(s, 0, y1) || !two_digits(s, 2, y2) || s[4] != '-' || !two_digits(s, 5, mo) ||
        s[7] != '-' || !two_digits(s, 8, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !two_digits(s, 11, h) || s[13] != ':' || !two_digits(s, 14, mi) || s[16] != ':' || !two_digits(s, 17, sec))
        return false;
    const int year = y1 * 100 + y2;
    // The Gregorian leap rule: 2000 and 2024 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    // A seconds value of 60 is allowed, for a leap second.
    if (h > 23 || mi > 59 || sec > 60) return false;
    std::size_t i = 19;
    if (s[i] == '.') {
        // At least one digit must follow the dot, so "12:00:00.Z" is refused.
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    // A zone is required: the text may not end at the time or at the fraction.
    if (i == s.size()) return false;
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
    int oh, om;
    // An offset is exactly a sign, two digits, a colon and two digits, and it must end the text,
    // as in "+05:30".
    return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && two_digits(s, i + 1, oh) && s[i + 3] == ':' &&
           two_digits(s, i + 4, om) && oh <= 23 && om <= 59;
}

// A missing key and an explicit null both give no value. Any other value that is not a string is
// an error, so a number where text belongs is refused instead of ignored.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(cat("\"", key, "\" is not a text"));
    return it->get<std::string>();
}

std::expected<PlatformPackage, std::string> read_package(const nlohmann::json& obj, std::string_view where) {
    if (!obj.is_object()) return std::unexpected(cat(where, " is not an object"));
    PlatformPackage p;
    // Both "url" and "signature" must be text. The loop reports the first one that is wrong or
    // absent, and `where` names the object it belongs to.
    for (auto [key, out] : {std::pair{"url", &p.url}, std::pair{"signature", &p.signature}}) {
        auto v = optional_text(obj, key);
        if (!v) return std::unexpected(cat(where, ": ", v.error()));
        if (!*v) return std::unexpected(cat(where, " has no \"", key, "\""));
        *out = std::move(**v);
    }
    if (p.url.size() > kMaxUpdateUrlBytes)
        return std::unexpected(cat(where, ": the \"url\" is ", p.url.size(), " bytes long, more than the limit of ",
                                   kMaxUpdateUrlBytes, " bytes"));
    return p;
}

std::expected<ReleaseManifest, std::string> parse_manifest_json(std::string_view body) {
    // Parsed without exceptions: a malformed body yields a discarded value, which is tested next.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string("the body is not JSON"));
    if (!json.is_object()) return std::unexpected(std::string("the body is not a JSON object"));

    ReleaseManifest m;
    // "name" stands in only when there is no "version" key at all, so a "version" that is present
    // but null is reported as missing instead of falling back to "name".
    const char* version_key = json.contains("version") ? "version" : "name";
    auto version = optional_text(json, version_key);
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::unexpected(std::string("it has no \"version\""));
    // Every leading 'v' is stripped, so "v1.2.3" and "vv1.2.3" both become 1.2.3, and the stripped
    // text is what gets stored.
    std::string_view text = **version;
    while (text.starts_with('v')) text.remove_prefix(1);
    // Before anything else reads it: a longer text is not repeated in the error either.
    if (text.size() > kMaxUpdateVersionBytes)
        return std::unexpected(cat("the version is ", text.size(), " bytes long, more than the limit of ",
                                   kMaxUpdateVersionBytes, " bytes"));
    auto parsed = parse_semver(text);
    if (!parsed) return std::unexpected(parsed.error());
    m.version = std::move(*parsed);
    m.version_text = std::string(text);

    auto notes = optional_text(json, "notes");
    if (!notes) return std::unexpected(notes.error());
    m.notes = std::move(*notes);
    auto pub_date = optional_text(json, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    // A date is short; a longer text is not repeated in the error, which every status answer carries.
    if (*pub_date && !is_rfc3339(**pub_date)) {
        if ((*pub_date)->size() > kMaxQuotedDateBytes)
            return std::unexpected(
                cat("\"pub_date\" is not an RFC 3339 date and time (", (*pub_date)->size(), " bytes)"));
        return std::unexpected(cat("\"pub_date\" is not an RFC 3339 date and time: \"", **pub_date, "\""));
    }
    m.pub_date = std::move(*pub_date);

    // Each platform's package is stored with its own parse result, so a malformed entry fails only
    // when that platform is the one chosen. With "platforms" absent or null, the top level must
    // hold url and signature itself.
    if (auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
        if (!it->is_object()) return std::unexpected(std::string("\"platforms\" is not an object"));
        m.platforms.emplace();
        for (const auto& [key, value] : it->items())
            m.platforms->emplace(key, read_package(value, cat("platform \"", key, "\"")));
    } else {
        auto single = read_package(json, "the manifest");
        if (!single) return std::unexpected(single.error());
        m.single = std::move(*single);
    }
    return m;
}

// Searching resumes just after the inserted text, so a replacement that contains `from` is not
// replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Rounds up to a whole number of pages. With 4096-byte pages, 1 becomes 4096, 4097 becomes 8192
// and 0 stays 0. The page size is read once.
std::size_t page_round_up(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Hashes the package on a thread of its own while it arrives: BLAKE2b on one core is about as
// fast as a fast transfer, so hashing after the transfer, or in turn with it, would double the
// time. The queue between the two threads is the part of the package that has arrived and is
// not hashed yet (no copies; the package's bytes never move); it is handed over in steps of
// kStep so that the threads rarely meet. Without a thread to spare, the bytes are hashed as they
// arrive.
class PackageHasher {
public:
    // If no thread can be started, thread_ stays unjoinable and arrived() hashes on the caller's
    // thread instead.
    explicit PackageHasher(MinisignVerifier& verifier) : verifier_(verifier) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {}
    }
    ~PackageHasher() { stop(true); }
    PackageHasher(const PackageHasher&) = delete;
    PackageHasher& operator=(const PackageHasher&) = delete;

    // The first `size` bytes of the package are in place at `base`.
    void arrived(const std::uint8_t* base, std::size_t size) {
        // Hashes exactly the bytes not yet handed over, then counts them as handed over.
        if (!thread_.joinable()) {
            verifier_.update(std::span(base + handed_, size - handed_));
            handed_ = size;
            return;
        }
        // Fewer than kStep (256 KiB) new bytes wait for a later call, so the worker is woken at
        // most once per step; finish() hands over whatever is left.
        if (size - handed_ < kStep) return;
        hand_over(base, size);
    }

    // Everything has arrived: hashes the rest and ends the thread.
    void finish(const std::uint8_t* base, std::size_t size) {
        // Without a thread, arrived() hashes everything not yet hashed, so finishing needs nothing
        // more.
        if (!thread_.joinable()) return arrived(base, size);
        hand_over(base, size);
        stop(false);
    }

private:
    static constexpr std::size_t kStep = std::size_t{256} << 10;

    void hand_over(const std::uint8_t* base, std::size_t size) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            // The base and the size are stored together under the lock, so the worker always reads
            // a pointer paired with the size that goes with it.
            base_ = base;
            arrived_ = size;
        }
        // handed_ is read and written only by the receiving thread, so it stays outside the lock.
        handed_ = size;
        more_.notify_one();
    }

    void run() {
        std::size_t done = 0;
        std::unique_lock<std::mutex> l(mutex_);
        for (;;) {
            // Wakes for new bytes or for stop. When closing without cancel and with bytes still
            // pending, those bytes are hashed before the loop ends.
            more_.wait(l, [&] { return arrived_ > done || closing_; });
            // Ends on closing with nothing new, or at once on cancel, leaving any later bytes
            // unhashed.
            if (arrived_ == done || cancelled_) break;
            const std::uint8_t* base = base_;
            const std::size_t end = arrived_;
            // The lock is dropped while hashing, so the receiving thread can hand over more in the
            // meantime; the range from done to end is already written and does not change.
            l.unlock();
            verifier_.update(std::span(base + done, end - done));
            done = end;
            l.lock();
        }
    }

    void stop(bool cancel) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(mutex_);
            closing_ = true;
            // The destructor passes true, for example when a download fails before finish(), so
            // the worker stops without hashing the rest.
            cancelled_ = cancel;
        }
        more_.notify_one();
        thread_.join();
    }

    MinisignVerifier& verifier_;
    std::size_t handed_ = 0;  // the receiving thread's own count
    std::mutex mutex_;
    std::condition_variable more_;
    const std::uint8_t* base_ = nullptr;
    std::size_t arrived_ = 0;
    bool closing_ = false, cancelled_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};

// ---- ZIP ------------------------------------------------------------------------------------

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    // Little-endian reads; callers keep at+1 (at+3 for le32) inside b, since span indexing does
    // not check.
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8;
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Raw deflate through GIO's zlib converter; the output must be exactly `size` bytes.
std::expected<Bytes, std::string> inflate_raw(std::span<const std::uint8_t> in, std::size_t size) {
    GZlibDecompressor* conv = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW);
    Bytes out(size + 1);  // one spare byte shows an entry longer than declared
    std::size_t in_pos = 0, out_pos = 0;
    std::string error;
    while (true) {
        if (out_pos == out.size()) {
            error = "the entry is larger than declared";
            break;
        }
        gsize read = 0, written = 0;
        GError* err = nullptr;
        // INPUT_AT_END tells the converter that all input is present, so it can finish the stream.
        // Every turn offers all the remaining input and all the remaining output room.
        GConverterResult r =
            g_converter_convert(G_CONVERTER(conv), in.data() + in_pos, in.size() - in_pos, out.data() + out_pos,
                                out.size() - out_pos, G_CONVERTER_INPUT_AT_END, &read, &written, &err);
        in_pos += read;
        out_pos += written;
        if (r == G_CONVERTER_ERROR) {
            error = err ? err->message : "unknown error";
            // The converter reports a full output buffer as NO_SPACE. Because out has one byte to
            // spare beyond size, that means the entry is longer than declared.
            if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NO_SPACE))
                error = "the entry is larger than declared";
            g_clear_error(&err);
            break;
        }
        if (r == G_CONVERTER_FINISHED) break;
        // Neither progress nor a finish means the input ran out before the deflate stream ended.
        if (read == 0 && written == 0) {
            error = "the compressed data ends early";
            break;
        }
    }
    g_object_unref(conv);
    if (!error.empty()) return std::unexpected(error);
    // A stream that finishes early leaves out_pos short, for example 900 bytes against a declared
    // 1000.
    if (out_pos != size) return std::unexpected(cat("the entry holds ", out_pos, " bytes, not the declared ", size));
    out.resize(size);
    return out;
}

// ---- starting the installer -----------------------------------------------------------------

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // O_EXCL with O_NOFOLLOW refuses any existing file or link at the path, so only a file this
    // call creates gets written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) return std::unexpected(cat("cannot create ", path.string(), ": ", error_text(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 would otherwise repeat forever, so it is reported as EIO.
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(cat("cannot write ", path.string(), ": ", error_text(e)));
        }
        done += static_cast<std::size_t>(n);
    }
    // The umask must not take away the owner's execute bit.
    if (::fchmod(fd, 0700) != 0 || ::close(fd) != 0)
        return std::unexpected(cat("cannot write ", path.string(), ": ", error_text(errno)));
    return {};
}

// The version as the installer's folder and file names under root carry it: whole for every
// ordinary version, cut where "<name>-<version>-updater-XXXXXX" (the longer of the two names)
// would not fit one name component. The folder is unique whatever the cut leaves.
std::string_view version_for_names(const std::filesystem::path& root, std::string_view app_name,
                                   std::string_view version) {
    // The folder's suffix is the longer one, and the static_assert holds that, so the file name,
    // with its shorter suffix, fits whenever the folder name does.
    constexpr std::string_view kLongestSuffix = "-updater-XXXXXX";
    static_assert(kLongestSuffix.size() >= std::string_view("-installer.run").size());
    std::size_t name_max = NAME_MAX;
    // Some file systems take fewer bytes (an encrypted home folder 143).
    if (const long limit = ::pathconf(root.c_str(), _PC_NAME_MAX); limit > 0)
        name_max = std::min(name_max, static_cast<std::size_t>(limit));
    // Example: a limit of 255 and the app name "app" leave 255 - (3 + 1 + 15) = 236 bytes for the
    // version. When the fixed part alone reaches the limit, the version becomes empty.
    const std::size_t fixed = app_name.size() + 1 + kLongestSuffix.size();
    // A semantic version is ASCII, so any cut leaves whole characters.
    return version.substr(0, name_max > fixed ? name_max - fixed : 0);
}

// One attempt at one root: a private folder, the installer file in it, its start.
std::expected<StartedInstaller, std::string> start_installer_under(const std::filesystem::path& root,
                                                                   std::string_view app_name, std::string_view version,
                                                                   std::span<const std::uint8_t> installer,
                                                                   const std::vector<std::string>& args) {
    // Writing hundreds of megabytes where nothing may run would only be wasted.
    struct statvfs fs {};
    // If statvfs fails, the root is still tried; only a mount known to be noexec is skipped.
    if (::statvfs(root.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0)
        return std::unexpected(cat(root.string(), " is mounted noexec: an installer cannot run there"));

    const std::string_view named = version_for_names(root, app_name, version);
    std::string folder_template = (root / cat(app_name, "-", named, "-updater-XXXXXX")).string();
    // mkdtemp replaces the six X in place and creates the folder with mode 0700, so
    // folder_template holds the real name afterwards.
    if (::mkdtemp(folder_template.data()) == nullptr)
        return std::unexpected(
            cat("cannot create a folder for the installer under ", root.string(), ": ", error_text(errno)));
    const std::filesystem::path folder = folder_template;
    const std::filesystem::path file = folder / cat(app_name, "-", named, "-installer.run");
    // Removes the folder and anything written into it, for every failure after the folder exists.
    auto cleanup = [&] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    };

    if (auto w = write_file(file, installer); !w) {
        cleanup();
        return std::unexpected(w.error());
    }
    // On success the folder and the file stay in place for the installer that runs from them.
    auto pid = spawn_detached(file, args);
    if (!pid) {
        cleanup();
        return std::unexpected(cat("cannot start the installer ", file.string(), ": ", pid.error()));
    }
    return StartedInstaller{file, *pid};
}

}  // namespace

PackageBytes::PackageBytes(std::size_t max_bytes) {
    // A zero maximum reserves nothing and leaves the object empty.
    if (max_bytes == 0) return;
    // Address space only: nothing is committed or faulted in until bytes arrive.
    const std::size_t length = page_round_up(max_bytes);
    // PROT_NONE with MAP_NORESERVE reserves only address space, so a large maximum costs no memory
    // until append() makes pages writable.
    void* p = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    // room_ is the exact byte limit, while mapped_ is that limit rounded up to whole pages, the
    // length munmap must be given.
    room_ = max_bytes;
    mapped_ = length;
}

PackageBytes PackageBytes::copy_of(std::span<const std::uint8_t> bytes) {
    PackageBytes out(bytes.size());
    out.append(bytes);
    out.close();
    return out;
}

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      writable_(std::exchange(other.writable_, 0)),
      populated_(std::exchange(other.populated_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
    if (this != &other) {
        // The current mapping moves into `old`, whose destructor unmaps it at the end of this
        // block, after this object has taken over other's fields.
        PackageBytes old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        room_ = std::exchange(other.room_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        writable_ = std::exchange(other.writable_, 0);
        populated_ = std::exchange(other.populated_, 0);
    }
    return *this;
}

PackageBytes::~PackageBytes() {
    // close() keeps mapped_ equal to what is still mapped, so the destructor unmaps exactly that.
    if (mapped_ != 0) ::munmap(data_, mapped_);
}

void PackageBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Written as a difference, so a huge count cannot overflow a sum; size_ never exceeds room_.
    if (bytes.size() > room_ - size_) throw std::length_error("more package bytes than room for them");
    const std::size_t need = size_ + bytes.size();
    if (need > writable_) {
        // Committed in steps, so that a large package costs few calls.
        const std::size_t to = std::min(mapped_, page_round_up(std::max(need, writable_ + kCommitStep)));
        if (::mprotect(data_ + writable_, to - writable_, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
        writable_ = to;
    }
    if (need > populated_) {
        // One call faults in the pages just ahead of the bytes, cheaper than a fault on every
        // page. Small pages only: a huge page needs a free 2 MiB block, which a virtual
        // machine's host may have taken back, and is compacted or faulted in from the host.
        // Advice too: kernels before 5.14 do not know it, and then the copy faults the pages.
        const std::size_t to = std::min(writable_, page_round_up(std::max(need, populated_ + kPopulateAhead)));
        ::madvise(data_ + populated_, to - populated_, MADV_POPULATE_WRITE);
        populated_ = to;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = need;
}

void PackageBytes::close() {
    // Unmaps the whole pages past the data, which gives back the room reserved for a package of
    // maximum size. With room_ set to size_, any later non-empty append throws.
    const std::size_t keep = page_round_up(size_);
    if (keep < mapped_) ::munmap(data_ + keep, mapped_ - keep);
    mapped_ = keep;
    // With no bytes at all, the whole mapping is gone, so the pointer is cleared.
    if (keep == 0) data_ = nullptr;
    room_ = size_;
    // The committed and populated marks cannot exceed what is still mapped.
    writable_ = populated_ = std::min(writable_, keep);
}

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body) {
    auto m = parse_manifest_json(body);
    if (!m) return std::unexpected("invalid update manifest: " + m.error());
    return m;
}

std::expected<PlatformPackage, std::string> choose_platform_package(const ReleaseManifest& manifest) {
    // A manifest with neither a "platforms" object nor a top-level package is reported as lacking
    // a url.
    if (!manifest.platforms) {
        if (manifest.single) return *manifest.single;
        return std::unexpected(std::string("invalid update manifest: it has no \"url\""));
    }
    // The key with the bundle type is tried first, so an entry for a specific bundle wins over a
    // general entry for the same target and architecture.
    const std::string keys[] = {cat(kUpdateTarget, "-", kUpdateArch, "-", kUpdateBundleType),
                                cat(kUpdateTarget, "-", kUpdateArch)};
    for (const auto& key : keys) {
        auto it = manifest.platforms->find(key);
        if (it == manifest.platforms->end()) continue;
        // A matching entry that failed to parse is an error, not a reason to fall back to the
        // shorter key.
        if (!it->second) return std::unexpected("invalid update manifest: " + it->second.error());
        return *it->second;
    }
    return std::unexpected(cat("the update manifest offers no package for ", keys[0], " or ", keys[1]));
}

std::expected<std::optional<Release>, std::string> release_from_manifest(const ReleaseManifest& manifest,
                                                                         const SemVer& current) {
    // An equal or older version is no update, and then no package is chosen at all, so a manifest
    // without an entry for this platform is accepted when it offers nothing newer.
    if (manifest.version <= current) return std::nullopt;
    auto package = choose_platform_package(manifest);
    if (!package) return std::unexpected(package.error());
    return Release{manifest.version_text, manifest.version,        manifest.notes,
                   manifest.pub_date,     std::move(package->url), std::move(package->signature)};
}

std::string expand_endpoint(std::string_view url, const SemVer& current) {
    std::string out(url);
    const std::string version = to_string(current);
    // Each variable is accepted in three spellings: literal braces, and percent-encoded braces in
    // upper-case or lower-case hex, as in %7B%7Barch%7D%7D.
    const std::pair<std::string_view, std::string_view> vars[] = {{"current_version", version},
                                                                  {"target", kUpdateTarget},
                                                                  {"arch", kUpdateArch},
                                                                  {"bundle_type", kUpdateBundleType}};
    for (auto [name, value] : vars) {
        replace_all(out, cat("{{", name, "}}"), value);
        replace_all(out, cat("%7B%7B", name, "%7D%7D"), value);
        replace_all(out, cat("%7b%7b", name, "%7d%7d"), value);
    }
    return out;
}

UpdatePackageKind detect_update_package_kind(std::span<const std::uint8_t> p) {
    // Compares byte by byte, with each char of the magic converted to unsigned, so "\177" matches
    // the byte 0x7F.
    auto starts = [&](std::string_view magic) {
        return p.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), p.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    // ELF first: a self-extracting installer may carry a ZIP after its code.
    if (starts("\177ELF") || starts("#!")) return UpdatePackageKind::installer;
    // A local file header, or the end record of an empty archive.
    if (starts("PK\x03\x04") || starts("PK\x05\x06")) return UpdatePackageKind::zip;
    return UpdatePackageKind::unknown;
}

std::expected<Bytes, std::string> extract_installer_from_zip(std::span<const std::uint8_t> zip) {
    auto fail = [](std::string_view why) { return std::unexpected(cat("invalid update archive: ", why)); };
    constexpr std::size_t kEocd = 22;
    if (zip.size() < kEocd) return fail("too short");
    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    std::size_t eocd = std::string::npos;
    // The earliest start a valid end record can have: 22 + 65535 bytes before the end, or the
    // archive's first byte.
    const std::size_t lowest = zip.size() > kEocd + 0xFFFF ? zip.size() - kEocd - 0xFFFF : 0;
    // Searches backward from the last position where a 22-byte record fits. A signature is
    // accepted only when its comment length makes the record end exactly at the archive's end, so
    // the same four bytes inside data or a comment are passed over.
    for (std::size_t i = zip.size() - kEocd + 1; i-- > lowest;) {
        if (le32(zip, i) == 0x06054b50 && i + kEocd + le16(zip, i + 20) == zip.size()) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) return fail("no end of central directory");
    const std::uint32_t entries = le16(zip, eocd + 10), cd_size = le32(zip, eocd + 12),
                        cd_offset = le32(zip, eocd + 16);
    // These all-ones values mean the real values sit in a ZIP64 record.
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF)
        return fail("ZIP64 archives are not supported");
    // The disk numbers at offsets 4 and 6 must both be 0.
    if (le16(zip, eocd + 4) != 0 || le16(zip, eocd + 6) != 0) return fail("multi-part archives are not supported");
    // Summed in 64 bits; the central directory must end at or before the end record.
    if (std::uint64_t(cd_offset) + cd_size > eocd) return fail("the central directory lies outside the archive");

    struct Entry {
        std::uint32_t flags, method, compressed, size, local;
    };
    std::optional<Entry> found;
    std::size_t pos = cd_offset;
    for (std::uint32_t n = 0; n < entries; ++n) {
        // Each record's fixed 46 bytes, and then its name, must lie within the directory's
        // declared size. An extra field or comment that runs past the directory is caught by the
        // next record's check.
        if (pos + 46 > std::size_t(cd_offset) + cd_size || le32(zip, pos) != 0x02014b50)
            return fail("corrupt central directory");
        const std::uint32_t name_len = le16(zip, pos + 28), extra_len = le16(zip, pos + 30),
                            comment_len = le16(zip, pos + 32);
        if (pos + 46 + name_len > std::size_t(cd_offset) + cd_size) return fail("corrupt central directory");
        const std::string_view name(reinterpret_cast<const char*>(zip.data() + pos + 46), name_len);
        // Any name ending in ".run", in any folder of the archive, counts. A second such entry is
        // refused instead of one being picked.
        if (name.ends_with(".run")) {
            if (found)
                return std::unexpected(
                    std::string("the update archive holds more than one installer (\".run\" entry)"));
            // Offsets 8, 10, 20, 24 and 42 of a central directory record hold the flags, the
            // method, the compressed size, the uncompressed size and the local header's offset.
            found = Entry{le16(zip, pos + 8), le16(zip, pos + 10), le32(zip, pos + 20), le32(zip, pos + 24),
                          le32(zip, pos + 42)};
        }
        pos += 46 + name_len + extra_len + comment_len;
    }
    if (!found) return std::unexpected(std::string("the update archive holds no installer (\".run\" entry)"));

    const Entry& e = *found;
    // Bit 0 of the flags marks an encrypted entry.
    if (e.flags & 1) return fail("the installer entry is encrypted");
    if (e.compressed == 0xFFFFFFFF || e.size == 0xFFFFFFFF || e.local == 0xFFFFFFFF)
        return fail("ZIP64 archives are not supported");
    if (e.size > kMaxUpdatePackageBytes) return fail("the installer entry is too large");
    if (std::size_t(e.local) + 30 > zip.size() || le32(zip, e.local) != 0x04034b50) return fail("corrupt local header");
    // The data starts after the 30-byte local header and the local name and extra field, whose
    // lengths may differ from those in the central directory.
    const std::size_t data = std::size_t(e.local) + 30 + le16(zip, e.local + 26) + le16(zip, e.local + 28);
    if (data + e.compressed > zip.size()) return fail("the installer entry lies outside the archive");
    const auto packed = zip.subspan(data, e.compressed);
    // No CRC check: the whole package has passed its signature check before it gets here.
    if (e.method == 0) {
        // Method 0 stores the file as it is, so both sizes must match.
        if (e.compressed != e.size) return fail("stored entry sizes disagree");
        return Bytes(packed.begin(), packed.end());
    }
    if (e.method == 8) {
        // Deflate cannot expand more than about 1032 to 1: a larger declared size is a lie.
        if (e.size > std::uint64_t(e.compressed) * 1032 + 1024)
            return fail("the installer entry's declared size is impossible");
        // Example: 1000 compressed bytes allow a declared size of at most 1000 * 1032 + 1024 =
        // 1,033,024, and inflate_raw must then produce exactly the declared count.
        auto out = inflate_raw(packed, e.size);
        if (!out) return fail(out.error());
        return out;
    }
    return fail(cat("unsupported compression method ", e.method));
}

std::expected<StartedInstaller, std::string> install_update_package(
    std::string_view app_name, std::string_view version, std::span<const std::uint8_t> package,
    const std::vector<std::string>& app_args, const std::vector<std::filesystem::path>& temp_roots) {
    // The name becomes part of a folder and file name, so an empty name, a slash or a NUL is
    // refused.
    if (app_name.empty() || app_name.find('/') != std::string_view::npos ||
        app_name.find('\0') != std::string_view::npos)
        return std::unexpected(cat("invalid application name for an update folder: \"", app_name, "\""));
    // A semantic version holds only [0-9A-Za-z.+-], so it cannot leave the folder.
    if (!parse_semver(version)) return std::unexpected(cat("invalid update version \"", version, "\""));

    Bytes extracted;
    std::span<const std::uint8_t> installer;
    // For a ZIP, extracted owns the unpacked bytes; installer views either extracted or the
    // package, so it is used only while both are alive.
    switch (detect_update_package_kind(package)) {
        case UpdatePackageKind::installer:
            installer = package;
            break;
        case UpdatePackageKind::zip: {
            auto r = extract_installer_from_zip(package);
            if (!r) return std::unexpected(r.error());
            extracted = std::move(*r);
            // The extracted entry must itself begin like an ELF file or a script.
            if (detect_update_package_kind(extracted) != UpdatePackageKind::installer)
                return std::unexpected(std::string("the \".run\" entry of the update archive is not an installer"));
            installer = extracted;
            break;
        }
        case UpdatePackageKind::unknown:
            return std::unexpected(
                std::string("the update package is neither an installer nor a ZIP archive holding one"));
    }

    // The installer's own flags come first, and the running application's arguments follow
    // "--args".
    std::vector<std::string> args = {"--passive", "--update", "--args"};
    args.insert(args.end(), app_args.begin(), app_args.end());
    std::string errors;
    // Roots are tried in order and the first one that starts the installer wins; the others'
    // errors are joined with "; " for the caller.
    for (const auto& root : temp_roots) {
        auto started = start_installer_under(root, app_name, version, installer, args);
        if (started) return started;
        errors += cat(errors.empty() ? "" : "; ", started.error());
    }
    // Reached with no error text only when the list of roots is empty.
    if (errors.empty()) return std::unexpected(std::string("no folder to write the installer to"));
    return std::unexpected(errors);
}

std::vector<std::filesystem::path> installer_folder_candidates() {
    std::vector<std::filesystem::path> roots;
    auto add = [&](const char* value, std::string_view below = {}) {
        // Only absolute paths are taken, and a repeated path is dropped while the order is kept.
        if (value == nullptr || value[0] != '/') return;  // unset, empty or relative
        std::filesystem::path p(value);
        if (!below.empty()) p /= below;
        if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(std::move(p));
    };
    const char* tmpdir = std::getenv("TMPDIR");
    // The order is TMPDIR when absolute, else /tmp; then the runtime folder; then the cache
    // folder, or HOME/.cache when XDG_CACHE_HOME is not absolute.
    add(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp");
    add(std::getenv("XDG_RUNTIME_DIR"));
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') add(cache);
    else add(std::getenv("HOME"), ".cache");
    return roots;
}

std::expected<Updater, std::string> make_updater(std::vector<std::string> endpoints, std::string_view pubkey,
                                                 const SemVer& current_version, std::string ca_file,
                                                 const UpdateTimeLimits& limits) {
    if (endpoints.empty()) return std::unexpected(std::string("no update endpoints are configured"));
    // The key is parsed once here, so an unusable key fails at setup, and every check and download
    // uses the parsed form.
    auto key = parse_minisign_public_key(pubkey);
    if (!key) return std::unexpected(key.error());
    Updater u;
    u.endpoints_ = std::move(endpoints);
    u.key_ = *key;
    u.current_ = current_version;
    u.http_.user_agent = "quenda-code/" + to_string(current_version);
    u.http_.ca_file = std::move(ca_file);
    u.http_.connect_timeout = limits.connect;
    u.limits_ = limits;
    return u;
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
    // A copy for each call, so the manifest's size and time limits leave the shared settings
    // unchanged.
    HttpConfig config = http_;
    config.max_body_bytes = kMaxUpdateManifestBytes;
    config.total_timeout = limits_.manifest;
    std::string last_error;
    for (const auto& endpoint : endpoints_) {
        const std::string url = expand_endpoint(endpoint, current_);
        std::string body;
        auto r = http_get(
            config, url, {"Accept: application/json"},
            [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return {};
            });
        // Any failure moves on to the next endpoint; when every endpoint fails, only the last
        // error is returned.
        if (!r) {
            last_error = r.error();
            continue;
        }
        // 204 means no update and ends the search at once, without trying further endpoints.
        if (r->status == 204) return std::nullopt;
        if (!is_success(r->status)) {
            last_error = cat("the update server answered ", url, " with HTTP status ", r->status);
            continue;
        }
        auto manifest = parse_release_manifest(body);
        if (!manifest) {
            last_error = manifest.error();
            continue;
        }
        // The first endpoint with a valid manifest decides, even when that manifest offers nothing
        // newer.
        return release_from_manifest(*manifest, current_);
    }
    return std::unexpected(last_error);
}

std::expected<PackageBytes, std::string> Updater::download(const Release& release,
                                                           const DownloadChunkHook& on_chunk) const {
    // A signature that cannot verify is refused before anything is fetched.
    auto sig = parse_minisign_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    auto verifier = MinisignVerifier::start(key_, *sig);
    if (!verifier) return std::unexpected(verifier.error());

    HttpConfig config = http_;
    config.max_body_bytes = kMaxUpdatePackageBytes;
    config.low_speed_bytes = limits_.package_min_bytes_per_second;
    config.low_speed_time = limits_.package_speed_window;
    PackageBytes package;
    // Only the prehashed algorithm reads the data as it streams; the legacy one reads it whole.
    std::optional<PackageHasher> hasher;
    // The hasher runs only for prehashed signatures. In the legacy mode the verifier gets the
    // whole package at finish.
    if (sig->prehashed) hasher.emplace(*verifier);
    auto r = http_get(config, release.url, {"Accept: application/octet-stream"},
                      [&](std::span<const std::uint8_t> chunk,
                          std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
                          // On the first chunk, so that running out of memory is the transfer's error.
                          if (package.capacity() == 0) package = PackageBytes(kMaxUpdatePackageBytes);
                          package.append(chunk);  // within the room: the transfer stops at the same bound
                          // package.data() is stable from the first chunk on, because append
                          // writes into the fixed mapping made on that chunk.
                          if (hasher) hasher->arrived(package.data(), package.size());
                          if (on_chunk) on_chunk(chunk.size(), length);
                          return {};
                      });
    // On a failed transfer the hasher is destroyed with cancel set, so its thread stops without
    // hashing the rest.
    if (!r) return std::unexpected(r.error());
    if (!is_success(r->status))
        return std::unexpected(cat("the update server answered ", release.url, " with HTTP status ", r->status));
    // The hashing thread is joined here, before close() and before the verifier finishes, so only
    // one thread uses the verifier from here on.
    if (hasher) hasher->finish(package.data(), package.size());
    package.close();
    // The verifier gets the whole closed package; a signature that does not match discards the
    // download.
    if (auto v = verifier->finish(package); !v) return std::unexpected(v.error());
    return package;
}

}  // namespace quenda
