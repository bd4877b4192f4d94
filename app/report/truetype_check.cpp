/*
 * Decides whether a font can be handed to libharu for embedding, by following the offsets, counts
 * and lengths in its tables and refusing values that point outside the data. A run goes from the
 * file header to the table directory and then through the single tables, stopping at the first
 * fault. The order is fixed, because glyph and metric counts stored by early checks are the limits
 * used by later ones. Number reads are not bounds-checked themselves; the checks establish the
 * range beforehand. The file-level entry point returns the opened file along with the verdict, so
 * that the caller can load from it.
 */
#include "app/report/truetype_check.h"

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace velunor::app {

namespace {

constexpr uint64_t kMaxFontBytes = 64ull * 1024 * 1024;
// The library keeps the table directory in a buffer of 10000 bytes, 16 per table.
constexpr uint32_t kMaxTables = 625;
// The library's limit on the PostScript name plus the style name.
constexpr uint32_t kMaxNameBytes = 127;

// Packs the letters in file order, first letter highest, so "head" becomes 0x68656164, the value
// Reader::u32 returns for the same four bytes. The detour through uint8_t prevents sign extension.
constexpr uint32_t tag(const char (&t)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3]));
}

// The offset counts from the start of the file, for a face inside a collection too. read_directory
// stores only entries that lie inside the file.
struct Table {
  uint32_t offset = 0;
  uint32_t length = 0;
};

using Error = Expected<TrueTypeFace, std::string>;
using Fault = std::optional<std::string>;

// Reads the big-endian numbers of the font format. The number readers do no range check, so a
// caller must first establish the range with has() or against the length of a checked table.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  uint64_t size() const { return data_.size(); }
  // Written as a subtraction because offset + length could wrap around; the first comparison keeps
  // the subtraction from going below zero. With 100 bytes, offset 90 and length 20 fail, as only
  // 10 remain.
  bool has(uint64_t offset, uint64_t length) const {
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  uint8_t u8(uint64_t at) const { return data_[at]; }
  uint16_t u16(uint64_t at) const {
    return static_cast<uint16_t>((data_[at] << 8) | data_[at + 1]);
  }
  int16_t i16(uint64_t at) const { return static_cast<int16_t>(u16(at)); }
  uint32_t u32(uint64_t at) const {
    return (static_cast<uint32_t>(u16(at)) << 16) | static_cast<uint32_t>(u16(at + 2));
  }

private:
  std::span<const uint8_t> data_;
};

class FontCheck {
public:
  explicit FontCheck(std::span<const uint8_t> data) : r_(data) {}

  Error run() {
    TrueTypeFace face;
    if (!r_.has(0, 12))
      return fail("the file is too short for a font header");
    uint64_t face_offset = 0;
    const uint32_t version = r_.u32(0);
    if (version == tag("ttcf")) {
      // The 16 bytes cover the tag, the version, the font count and the offset of the first font,
      // the only one examined.
      if (!r_.has(0, 16) || r_.u32(8) == 0)
        return fail("the font collection holds no font");
      face.collection = true;
      face_offset = r_.u32(12);
      if (!r_.has(face_offset, 12))
        return fail("the first font of the collection lies outside the file");
    } else if (version == tag("OTTO")) {
      return fail("PostScript-flavoured OpenType fonts are not supported");
    } else if (version != 0x00010000u && version != tag("true")) {
      return fail("not a TrueType font");
    }
    if (auto fault = read_directory(face_offset))
      return fail(*fault);
    // head, maxp and hhea come first: they set the location format, the glyph count and the metric
    // count that the hmtx, loca and cmap checks rely on. An empty Fault means the check passed.
    for (auto check : {&FontCheck::check_head, &FontCheck::check_maxp, &FontCheck::check_hhea,
                       &FontCheck::check_hmtx, &FontCheck::check_loca, &FontCheck::check_cmap,
                       &FontCheck::check_name, &FontCheck::check_os2, &FontCheck::check_post})
      if (auto fault = (this->*check)())
        return fail(*fault);
    return face;
  }

private:
  static Error fail(std::string text) { return unexpected(std::move(text)); }

  Fault read_directory(uint64_t at) {
    const uint32_t count = r_.u16(at + 4);
    if (count == 0 || count > kMaxTables)
      return "implausible number of tables";
    // Covers the whole directory at once, so the records in the loop below can be read without
    // further tests.
    if (!r_.has(at + 12, 16ull * count))
      return "the table directory lies outside the file";
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t record = at + 12 + 16ull * i;
      // A record holds tag, checksum, offset and length, four bytes each; the checksum is not
      // compared.
      const Table table{r_.u32(record + 8), r_.u32(record + 12)};
      if (!r_.has(table.offset, table.length))
        return "a table lies outside the file";
      tables_.try_emplace(r_.u32(record), table); // the first of a tag is the one read
    }
    // Once this loop has passed, table() can look up these tags without a test. "post" is left out
    // because check_post accepts a font without it.
    for (const auto &required :
         {"head", "maxp", "hhea", "hmtx", "loca", "glyf", "cmap", "name", "OS/2"}) {
      uint32_t t = 0;
      for (int k = 0; k < 4; ++k)
        t = (t << 8) | static_cast<uint8_t>(required[k]);
      if (!tables_.count(t))
        return std::string("missing table ") + required;
    }
    return std::nullopt;
  }

  // Throws std::out_of_range for an absent tag, so use it only for tables that read_directory
  // requires.
  const Table &table(const char (&t)[5]) const { return tables_.at(tag(t)); }

  Fault check_head() {
    const Table &head = table("head");
    if (head.length < 54)
      return "the head table is too short";
    units_per_em_ = r_.u16(head.offset + 18);
    // Widths are scaled to 1000 units per em by dividing by this number, so zero cannot be
    // accepted.
    if (units_per_em_ == 0)
      return "the font has no units per em";
    const int16_t loca_format = r_.i16(head.offset + 50);
    if (loca_format != 0 && loca_format != 1)
      return "unknown glyph location format";
    long_loca_ = loca_format == 1;
    return std::nullopt;
  }

  Fault check_maxp() {
    const Table &maxp = table("maxp");
    if (maxp.length < 6)
      return "the maxp table is too short";
    glyphs_ = r_.u16(maxp.offset + 4);
    if (glyphs_ == 0)
      return "the font has no glyphs";
    return std::nullopt;
  }

  Fault check_hhea() {
    const Table &hhea = table("hhea");
    if (hhea.length < 36)
      return "the hhea table is too short";
    metrics_ = r_.u16(hhea.offset + 34);
    // The upper limit also protects check_hmtx, whose unsigned subtraction glyphs_ - metrics_
    // would wrap around otherwise.
    if (metrics_ == 0 || metrics_ > glyphs_)
      return "implausible number of horizontal metrics";
    return std::nullopt;
  }

  Fault check_hmtx() {
    // A full metric takes four bytes, and the glyphs after the last one have only a two-byte side
    // bearing: 100 glyphs with 10 metrics need 40 + 180 = 220 bytes.
    const uint64_t needed = 4ull * metrics_ + 2ull * (glyphs_ - metrics_);
    if (table("hmtx").length < needed)
      return "the hmtx table is too short";
    return std::nullopt;
  }

  Fault check_loca() {
    const Table &loca = table("loca");
    const Table &glyf = table("glyf");
    const uint64_t entry = long_loca_ ? 4 : 2;
    // There is one entry more than there are glyphs, because a glyph ends where the next one
    // starts: 3 glyphs in the short format need 8 bytes.
    if (loca.length < entry * (glyphs_ + 1ull))
      return "the loca table is too short";
    const auto location = [&](uint32_t i) -> uint64_t {
      const uint64_t at = loca.offset + entry * i;
      // The short format stores half the offset, so an entry of 50 means byte 100.
      return long_loca_ ? r_.u32(at) : 2ull * r_.u16(at);
    };
    uint64_t previous = location(0);
    for (uint32_t i = 0; i < glyphs_; ++i) {
      const uint64_t next = location(i + 1);
      // Rising offsets keep next - previous from wrapping, and the limit on `next` bounds
      // `previous` as well. Equal offsets are allowed and mean a glyph without an outline, such as
      // a space.
      if (next < previous || next > glyf.length)
        return "a glyph lies outside the glyf table";
      if (auto fault = check_glyph(glyf.offset + previous, next - previous))
        return fault;
      previous = next;
    }
    return std::nullopt;
  }

  // A composite glyph's component records, which the library walks when it embeds the glyph.
  Fault check_glyph(uint64_t start, uint64_t length) const {
    if (length == 0)
      return std::nullopt;
    if (length < 10)
      return "a glyph is shorter than its header";
    // A contour count of -1 marks a composite glyph; other glyphs have no component records to
    // follow.
    if (r_.i16(start) != -1)
      return std::nullopt;
    const uint64_t end = start + length;
    uint64_t at = start + 10;
    uint16_t flags = 0;
    do {
      // Flags and glyph index take four bytes and must fit before they are read. Each record moves
      // `at` forward by at least six bytes, so the loop ends within the glyph.
      if (at + 4 > end)
        return "a composite glyph is cut short";
      flags = r_.u16(at);
      // Bit 0x0001 makes the two arguments words instead of bytes; the bits tested next add one,
      // two or four scale values of two bytes. Flags 0x0021 thus mean an 8-byte record with
      // another one after it.
      at += 4 + ((flags & 0x0001) ? 4 : 2);
      if (flags & 0x0008)
        at += 2;
      else if (flags & 0x0040)
        at += 4;
      else if (flags & 0x0080)
        at += 8;
      if (at > end)
        return "a composite glyph is cut short";
    } while (flags & 0x0020);
    return std::nullopt;
  }

  Fault check_cmap() {
    const Table &cmap = table("cmap");
    if (cmap.length < 4 || r_.u16(cmap.offset) != 0)
      return "unknown cmap table version";
    const uint32_t count = r_.u16(cmap.offset + 2);
    // Covers the encoding records only; the place of each character map is tested inside the loop.
    if (4ull + 8ull * count > cmap.length)
      return "the cmap table is too short";
    // The library's choice: Windows Unicode (format 4) first, else Macintosh bytes (format 0),
    // else Unicode platform BMP (format 4).
    uint32_t windows = 0, macintosh = 0, unicode = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t record = cmap.offset + 4 + 8ull * i;
      const uint16_t platform = r_.u16(record);
      const uint16_t encoding = r_.u16(record + 2);
      const uint32_t offset = r_.u32(record + 4);
      if (uint64_t(offset) + 2 > cmap.length)
        return "a character map lies outside the cmap table";
      const uint16_t format = r_.u16(cmap.offset + offset);
      // The first Windows map ends the search, whereas for the other two kinds a later matching
      // record replaces an earlier one.
      if (platform == 3 && encoding == 1 && format == 4) {
        windows = offset;
        break;
      }
      if (platform == 1 && encoding == 0 && format == 0)
        macintosh = offset;
      if (platform == 0 && encoding == 3 && format == 4)
        unicode = offset;
    }
    // Zero can stand for "not found" because offset 0 is the cmap header itself, not a character
    // map.
    if (windows != 0)
      return check_cmap_format4(cmap, windows);
    if (macintosh != 0)
      return check_cmap_format0(cmap, macintosh);
    if (unicode != 0)
      return check_cmap_format4(cmap, unicode);
    return "no usable character map";
  }

  Fault check_cmap_format0(const Table &cmap, uint32_t offset) const {
    if (uint64_t(offset) + 6 + 256 > cmap.length)
      return "the character map is cut short";
    const uint64_t at = cmap.offset + offset + 6;
    // The map holds one byte per code, so the glyph numbers it can name end at 255.
    for (uint32_t i = 0; i < 256; ++i)
      if (r_.u8(at + i) >= glyphs_)
        return "the character map names a glyph the font does not have";
    return std::nullopt;
  }

  Fault check_cmap_format4(const Table &cmap, uint32_t offset) const {
    if (uint64_t(offset) + 14 > cmap.length)
      return "the character map is cut short";
    const uint64_t at = cmap.offset + offset;
    const uint32_t length = r_.u16(at + 2);
    const uint32_t seg_x2 = r_.u16(at + 6);
    if (seg_x2 == 0 || seg_x2 % 2 != 0)
      return "implausible number of character map segments";
    // Fourteen header bytes, four arrays of seg_x2 bytes and two bytes of padding after the end
    // codes. For 2 segments that is 32, and a map of length 40 then has (40 - 32) / 2 = 4 glyph
    // list entries.
    const uint32_t read = 16 + 4 * seg_x2;
    if (length < read || uint64_t(offset) + length > cmap.length)
      return "the character map is cut short";
    const uint32_t segments = seg_x2 / 2;
    const uint32_t ids = (length - read) / 2;
    const auto end_code = [&](uint32_t i) { return r_.u16(at + 14 + 2ull * i); };
    const auto start_code = [&](uint32_t i) { return r_.u16(at + 16 + seg_x2 + 2ull * i); };
    const auto delta = [&](uint32_t i) { return r_.i16(at + 16 + 2ull * seg_x2 + 2ull * i); };
    const auto range = [&](uint32_t i) { return r_.u16(at + 16 + 3ull * seg_x2 + 2ull * i); };
    const auto glyph_id = [&](uint32_t i) { return r_.u16(at + read + 2ull * i); };
    // This value is what stops the segment search below: no code is greater than 0xFFFF, so the
    // search cannot run past the last segment.
    if (end_code(segments - 1) != 0xFFFF)
      return "the character map does not end at U+FFFF";
    // Follow the library's lookup for every code of the plane.
    uint32_t segment = 0;
    // The codes rise, so `segment` only moves forward and the plane is covered in one pass.
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
      while (code > end_code(segment))
        ++segment; // ends at the last segment, whose end is 0xFFFF
      // The code falls into a gap between segments and has no glyph.
      if (start_code(segment) > code)
        continue;
      uint32_t glyph = 0;
      if (range(segment) == 0) {
        // The sum is taken modulo 65536, which lets a negative delta work in unsigned arithmetic:
        // code 65 with delta -29 gives glyph 36.
        glyph = (code + static_cast<uint32_t>(delta(segment))) & 0xFFFF;
      } else {
        // The range value counts bytes from its own place in the array, so the entries from there
        // to the array's end are taken off. With 2 segments, a value of 4 in segment 0 gives 4 / 2
        // + 0 - 2 = 0 for the first code. A value too small wraps to a huge index and is skipped
        // below.
        const uint32_t index =
            range(segment) / 2 + (code - start_code(segment)) - (segments - segment);
        if (index > ids)
          continue; // the library maps it to no glyph
        // Indices run from 0 to ids - 1, and the test above skips only greater ones, so the index
        // just past the list needs its own test.
        if (index == ids)
          return "the character map points past its glyph list";
        glyph = (glyph_id(index) + static_cast<uint32_t>(delta(segment))) & 0xFFFF;
      }
      if (glyph >= glyphs_)
        return "the character map names a glyph the font does not have";
    }
    return std::nullopt;
  }

  Fault check_name() {
    const Table &name = table("name");
    if (name.length < 6)
      return "the name table is too short";
    const uint32_t count = r_.u16(name.offset + 2);
    const uint32_t strings = r_.u16(name.offset + 4);
    if (count == 0 || 6ull + 12ull * count > name.length)
      return "the name table is too short";
    // `present` is kept apart from the length because a record can exist with a length of zero, a
    // case treated separately below.
    struct Found {
      bool present = false;
      uint32_t length = 0;
    } postscript, style, postscript_u, style_u;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t record = name.offset + 6 + 12ull * i;
      const uint16_t platform = r_.u16(record);
      const uint16_t encoding = r_.u16(record + 2);
      const uint16_t language = r_.u16(record + 4);
      const uint16_t id = r_.u16(record + 6);
      const uint32_t length = r_.u16(record + 8);
      // Widened to 64 bits before adding; the sum counts from the start of the name table.
      const uint64_t offset = uint64_t(strings) + r_.u16(record + 10);
      // Every name is copied when the font is embedded.
      if (offset + length > name.length)
        return "a name lies outside the name table";
      if (platform == 1 && encoding == 0 && id == 6)
        postscript = {true, length};
      if (platform == 1 && encoding == 0 && id == 2)
        style = {true, length};
      if (platform == 3 && encoding == 1 && language == 0x0409 && id == 6)
        postscript_u = {true, length};
      if (platform == 3 && encoding == 1 && language == 0x0409 && id == 2)
        style_u = {true, length};
    }
    if ((!postscript.present && !postscript_u.present) || (!style.present && !style_u.present))
      return "the font has no PostScript or style name";
    // The Macintosh name counts when it has a length. A Windows name is UTF-16, two bytes per
    // character, so its length is halved and rounded up: 25 bytes count as 13.
    const auto bytes = [](const Found &mac, const Found &windows) {
      if (mac.length == 0 && windows.length > 0)
        return windows.length / 2 + windows.length % 2;
      return mac.length;
    };
    const uint32_t total = bytes(postscript, postscript_u) + bytes(style, style_u);
    // Names of 119 bytes together are the longest accepted, as 119 + 8 = 127.
    if (total + 8 > kMaxNameBytes)
      return "the font's names are too long";
    // A Macintosh record whose length is taken from the Windows one is read past its own end.
    for (const auto &[mac, windows] :
         {std::pair{postscript, postscript_u}, std::pair{style, style_u}})
      if (mac.present && mac.length == 0 && windows.length > 0)
        return "the font's names are inconsistent";
    return std::nullopt;
  }

  Fault check_os2() {
    const Table &os2 = table("OS/2");
    if (os2.length < 78)
      return "the OS/2 table is too short";
    const uint16_t version = r_.u16(os2.offset);
    // The table grew with its versions, so the length required depends on the version number it
    // states.
    if ((version >= 1 && os2.length < 86) || (version >= 2 && os2.length < 90))
      return "the OS/2 table is too short";
    const uint16_t embedding = r_.u16(os2.offset + 8);
    // These bits stand for restricted licence embedding, no subsetting and bitmap embedding only.
    // The second matters because the library embeds a subset holding the glyphs in use.
    if (embedding & (0x0002 | 0x0100 | 0x0200))
      return "the font does not allow embedding";
    return std::nullopt;
  }

  Fault check_post() {
    const auto found = tables_.find(tag("post"));
    if (found != tables_.end() && found->second.length < 12)
      return "the post table is too short";
    return std::nullopt;
  }

  Reader r_;
  std::map<uint32_t, Table> tables_;
  uint16_t units_per_em_ = 0;
  bool long_loca_ = false;
  // Set by check_maxp and zero until then; it is the upper limit for glyph numbers in the
  // character maps.
  uint32_t glyphs_ = 0;
  uint32_t metrics_ = 0;
};

} // namespace

// Uses a new FontCheck per call, so no table or count carries over from another font. The bytes
// are not copied and must stay valid until this returns.
Expected<TrueTypeFace, std::string> check_truetype_font(std::span<const uint8_t> data) {
  return FontCheck(data).run();
}

Expected<CheckedFontFile, std::string> check_truetype_file(const std::filesystem::path &path) {
  auto file = open_regular_file(path);
  if (!file)
    return unexpected("the font file cannot be opened: " + file.error());
  auto data = file->read_all(kMaxFontBytes);
  if (!data)
    return unexpected("the font file cannot be read: " + data.error());
  auto face = check_truetype_font(*data);
  if (!face)
    return unexpected(std::move(face).error());
  // The opened file moves into the result, so a caller such as load_truetype can go on with the
  // file object whose contents were checked.
  return CheckedFontFile{*face, std::move(file).value()};
}

} // namespace velunor::app
