// An empty table of contents in place of ICU's locale data (about 30 MB). The program folds case
// with the root locale and reads character classes and widths: ICU's common library carries the
// tables for those itself and never opens the data.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

namespace {

// The layout ICU reads at the start of a data package.
struct DataHeader {
  std::uint16_t header_size;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  char padding[8];
  std::uint32_t count;
  std::uint32_t reserved;
  std::size_t no_entries[2];
};

} // namespace

extern "C" U_EXPORT const DataHeader U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo),
     0,
     U_IS_BIG_ENDIAN,
     U_CHARSET_FAMILY,
     sizeof(UChar),
     0,
     {0x54, 0x6f, 0x43, 0x50}, // "ToCP": a table of pointers
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
    0,
    {0, 0},
};
