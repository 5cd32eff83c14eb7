// Reading ZIP archives in memory, on archives made by Python's zipfile.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/zip.h"
#include "tests/support/update_server.h"

namespace quenda {
namespace {

using namespace quenda::testing;

// name, content, stored (else deflated)
using Entries = std::vector<std::tuple<std::string, std::string, bool>>;

// Builds a real archive by running Python's zipfile: each entry's content goes to its own file,
// and argv carries one name, path and stored-flag triple per entry after the archive path, which
// the script walks with the stride-3 slices. Every archive gets an 18-byte comment, so the end of
// central directory record is not the last 22 bytes of the file.
std::vector<std::uint8_t> zip_of(const fs::path& dir, const Entries& entries) {
    std::vector<std::string> argv = {
        QUENDA_TEST_PYTHON, "-c",
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.comment = b'an archive comment'\n"
        "    for name, path, stored in zip(sys.argv[2::3], sys.argv[3::3], sys.argv[4::3]):\n"
        "        z.write(path, name, zipfile.ZIP_STORED if stored == '1' else "
        "zipfile.ZIP_DEFLATED)\n",
        (dir / "a.zip").string()};
    // The counter gives each entry its own file, so two entries with the same name still keep
    // their own contents.
    int n = 0;
    for (const auto& [name, content, stored] : entries) {
        const fs::path file = dir / ("entry-" + std::to_string(n++));
        write_file(file, content);
        // The flag is spelled "1" or "0" because the script compares it with the string '1'.
        argv.insert(argv.end(), {name, file.string(), stored ? "1" : "0"});
    }
    run_ok(argv);
    return bytes_of(read_file(dir / "a.zip"));
}

TEST(Zip, WalksTheDirectoryInOrderAndReadsStoredAndDeflatedEntries) {
    TempDir dir;
    const std::string large(200000, 'z');
    // One small stored entry, 200000 repeated bytes deflated, and an empty deflated entry, which
    // covers a zero-length read.
    const Entries entries = {{"one.txt", "first", true}, {"dir/two.bin", large, false}, {"three", "", false}};
    const auto zip = zip_of(dir.path, entries);

    std::vector<ZipEntry> seen;
    ASSERT_TRUE(for_each_zip_entry(zip, [&](const ZipEntry& e) {
        seen.push_back(e);
        return true;
    }));
    // The entries are compared by index, so the walk must report them in the order the script
    // wrote them.
    ASSERT_EQ(seen.size(), entries.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& [name, content, stored] = entries[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[i].name, name);
        // 0 and 8 are the ZIP method numbers for stored and deflated.
        EXPECT_EQ(seen[i].method, stored ? 0u : 8u);
        // The limit equals the exact content size, so an entry that fills the limit is accepted;
        // the one-byte-smaller limit below is refused.
        auto bytes = read_zip_entry(zip, seen[i], content.size(), "the entry");
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
    }
    // 200000 identical bytes must shrink below 2000, or the entry was not really deflated.
    EXPECT_LT(seen[1].compressed_size, large.size() / 100);  // really deflated

    // The walk stops where the caller says; an entry longer than the caller takes is refused.
    int visits = 0;
    // The callback returns false on the second visit (++visits gives 2, and 2 < 2 is false), which
    // ends the walk early but still counts as success.
    ASSERT_TRUE(for_each_zip_entry(zip, [&](const ZipEntry&) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
    auto refused = read_zip_entry(zip, seen[1], large.size() - 1, "the big one");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the big one is too large");
}

TEST(Zip, RefusesDamagedArchivesAndEntries) {
    TempDir dir;
    const auto zip = zip_of(dir.path, {{"a", std::string(5000, 'a'), false}});
    ZipEntry entry;
    ASSERT_TRUE(for_each_zip_entry(zip, [&](const ZipEntry& e) {
        entry = e;
        return true;
    }));
    auto walk = [](std::span<const std::uint8_t> bytes) {
        return for_each_zip_entry(bytes, [](const ZipEntry&) { return true; });
    };
    auto without_end_record = zip;
    // Cutting 40 bytes removes the 22-byte end record together with its 18-byte comment, so no end
    // signature remains.
    without_end_record.resize(zip.size() - 40);
    // Ten bytes are fewer than any end record needs.
    EXPECT_EQ(walk(std::span(zip).first(10)).error(), "too short");
    EXPECT_EQ(walk(without_end_record).error(), "no end of central directory");

    // Copies the good entry, applies one change, reads it with a 1 MiB limit, and returns "read"
    // or the error text.
    auto deflated = [&](auto change) {
        ZipEntry e = entry;
        change(e);
        auto r = read_zip_entry(zip, e, 1 << 20, "the entry");
        return r ? std::string("read") : r.error();
    };
    // Bit 0 of the general purpose flags is the ZIP encryption bit.
    EXPECT_EQ(deflated([](ZipEntry& e) { e.flags |= 1; }), "the entry is encrypted");
    // A declared size 2000 times the compressed size is a ratio the reader refuses before
    // inflating.
    EXPECT_EQ(deflated([](ZipEntry& e) { e.size = e.compressed_size * 2000; }),
              "the entry's declared size is impossible");
    // Declaring 100 bytes for 5000 makes the inflated data overrun the declared size.
    EXPECT_EQ(deflated([](ZipEntry& e) { e.size = 100; }), "the entry is larger than declared");
    // One byte more than the data holds is caught as an exact-count mismatch, and both numbers
    // appear in the message.
    EXPECT_EQ(deflated([](ZipEntry& e) { e.size += 1; }), "the entry holds 5000 bytes, not the declared 5001");
    // A 1 GiB compressed size runs past the end of the archive bytes.
    EXPECT_EQ(deflated([](ZipEntry& e) { e.compressed_size = 1u << 30; }), "the entry lies outside the archive");
    // Moving the offset by one byte means the local header signature is no longer found there.
    EXPECT_EQ(deflated([](ZipEntry& e) { e.local_header += 1; }), "corrupt local header");
    // The reader names a method number it does not handle in its error.
    EXPECT_EQ(deflated([](ZipEntry& e) { e.method = 12; }), "unsupported compression method 12");
}

}  // namespace
}  // namespace quenda
