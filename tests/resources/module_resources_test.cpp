// The resources of the built driver module, read back from the module itself:
// the "Tag Format" dialog template field by field, and the version resource.
// The module is loaded as a data file, so none of its imports are needed.
// Only the Windows build has the module; elsewhere this file is empty.
#ifdef _WIN32
#include <windows.h>
// windows.h first: winver.h needs its types.
#include <gtest/gtest.h>
#include <winver.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "resource.h"
#include "resources/dialog_template.h"
#include "resources/version_info.h"

#ifndef TARVO_DRIVER_DLL
#error "TARVO_DRIVER_DLL must name the built driver module"
#endif

namespace restest {
namespace {

using Kind = NameOrOrdinal::Kind;

class ModuleResources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module_ = LoadLibraryExA(TARVO_DRIVER_DLL, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  }
  static void TearDownTestSuite() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(module_, nullptr) << "cannot load " << TARVO_DRIVER_DLL << " (error "
                                << GetLastError() << ")";
  }

  // The bytes of one resource, empty when the module has none by that name.
  static std::vector<uint8_t> Resource(LPCSTR type, WORD id) {
    HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    DWORD size = SizeofResource(module_, found);
    const auto *bytes = static_cast<const uint8_t *>(LockResource(loaded));
    if (bytes == nullptr) return {};
    return std::vector<uint8_t>(bytes, bytes + size);
  }

  static HMODULE module_;
};

HMODULE ModuleResources::module_ = nullptr;

constexpr uint16_t kButton = 0x0080;
constexpr uint16_t kEdit = 0x0081;
constexpr uint16_t kStatic = 0x0082;
constexpr uint16_t kNoId = 0xFFFF;

struct ExpectedItem {
  uint16_t id;
  uint16_t windowClass;  // the predefined class's atom
  uint32_t style;
  const char *text;
  int16_t x, y, cx, cy;
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The controls in template order, as the host will enumerate them. Every
// label starts a group, which also closes the radio group before it.
const ExpectedItem kTagFormatItems[] = {
    {IDC_KIND_COMM, kButton, kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, "COMM", 12, 14,
     60, 10},
    {IDC_KIND_CBUS, kButton, kChild | BS_AUTORADIOBUTTON, "CBUS", 12, 30, 60, 10},
    {IDC_KIND_STATION, kButton, kChild | BS_AUTORADIOBUTTON, "STATION", 12, 46, 60, 10},
    {IDC_KIND_SENSOR, kButton, kChild | BS_AUTORADIOBUTTON, "SENSOR", 12, 62, 60, 10},
    {kNoId, kStatic, kChild | SS_LEFT | WS_GROUP, "station:", 90, 26, 34, 8},
    {IDC_STATION_ADDRESS, kEdit,
     kChild | ES_LEFT | ES_NUMBER | WS_BORDER | WS_DISABLED | WS_TABSTOP, "", 128, 24, 56, 12},
    {kNoId, kStatic, kChild | SS_LEFT | WS_GROUP, "sensor:", 90, 48, 34, 8},
    {IDOK, kButton, kChild | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, "OK", 86, 92, 50, 14},
    {IDCANCEL, kButton, kChild | BS_PUSHBUTTON | WS_TABSTOP, "Cancel", 143, 92, 50, 14},
    {IDC_SENSOR_ADDRESS, kEdit,
     kChild | ES_LEFT | ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_DISABLED | WS_TABSTOP, "", 128,
     46, 56, 12},
    {kNoId, kButton, kChild | BS_GROUPBOX, "Address", 80, 10, 113, 56},
};

DialogTemplate TagFormat(const std::vector<uint8_t> &bytes) {
  std::optional<DialogTemplate> dialog = ParseDialogTemplate(bytes.data(), bytes.size());
  return dialog.value_or(DialogTemplate{});
}

TEST_F(ModuleResources, TagFormatDialogHeader) {
  std::vector<uint8_t> bytes = Resource(RT_DIALOG, IDD_TAG_FORMAT);
  ASSERT_FALSE(bytes.empty()) << "no dialog " << IDD_TAG_FORMAT;
  std::optional<DialogTemplate> dialog = ParseDialogTemplate(bytes.data(), bytes.size());
  ASSERT_TRUE(dialog.has_value()) << "not a whole plain dialog template";
  // The reader must end where the resource does (the last item may be padded).
  EXPECT_LE(dialog->end, bytes.size());
  EXPECT_LT(bytes.size() - dialog->end, 4u);

  EXPECT_EQ(dialog->style, DWORD{DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT});
  EXPECT_EQ(dialog->extendedStyle, 0u);
  EXPECT_EQ(dialog->x, 0);
  EXPECT_EQ(dialog->y, 0);
  EXPECT_EQ(dialog->cx, 203);
  EXPECT_EQ(dialog->cy, 114);
  EXPECT_EQ(dialog->menu.kind, Kind::kNone);
  EXPECT_EQ(dialog->windowClass.kind, Kind::kNone);
  EXPECT_EQ(dialog->caption, "Tag Format");
  EXPECT_TRUE(dialog->hasFont);
  EXPECT_EQ(dialog->pointSize, 8);
  EXPECT_EQ(dialog->faceName, "MS Sans Serif");
}

TEST_F(ModuleResources, TagFormatControlsInTemplateOrder) {
  DialogTemplate dialog = TagFormat(Resource(RT_DIALOG, IDD_TAG_FORMAT));
  ASSERT_EQ(dialog.items.size(), std::size(kTagFormatItems));
  for (size_t i = 0; i < dialog.items.size(); ++i) {
    const DialogItem &item = dialog.items[i];
    const ExpectedItem &want = kTagFormatItems[i];
    SCOPED_TRACE(testing::Message() << "control " << i << " (\"" << want.text << "\")");
    EXPECT_EQ(item.id, want.id);
    EXPECT_EQ(item.windowClass, (NameOrOrdinal{Kind::kOrdinal, want.windowClass, ""}));
    EXPECT_EQ(item.style, want.style) << std::hex << "0x" << item.style << " != 0x" << want.style;
    EXPECT_EQ(item.extendedStyle, 0u);
    // An empty text is a lone terminator, which reads as "absent".
    NameOrOrdinal text = *want.text ? NameOrOrdinal{Kind::kText, 0, want.text} : NameOrOrdinal{};
    EXPECT_EQ(item.text, text) << "kind " << static_cast<int>(item.text.kind) << " text \""
                               << item.text.text << "\"";
    EXPECT_EQ(item.x, want.x);
    EXPECT_EQ(item.y, want.y);
    EXPECT_EQ(item.cx, want.cx);
    EXPECT_EQ(item.cy, want.cy);
    EXPECT_TRUE(item.creationData.empty());
  }
}

struct Box {
  int left, top, right, bottom;
};

Box BoxOf(const DialogItem &item) {
  return {item.x, item.y, item.x + item.cx, item.y + item.cy};
}
bool Inside(const Box &inner, const Box &outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}
bool Overlap(const Box &a, const Box &b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whatever the exact figures, the layout must hold together: every control
// inside the dialog, none on top of another, and the "Address" box framing
// exactly the two labels and the two address fields.
TEST_F(ModuleResources, TagFormatLayoutHoldsTogether) {
  DialogTemplate dialog = TagFormat(Resource(RT_DIALOG, IDD_TAG_FORMAT));
  ASSERT_EQ(dialog.items.size(), std::size(kTagFormatItems));
  const Box client{0, 0, dialog.cx, dialog.cy};
  auto isGroupBox = [](const DialogItem &item) {
    return item.windowClass.ordinal == kButton && (item.style & 0xF) == BS_GROUPBOX;
  };
  auto framed = std::find_if(dialog.items.begin(), dialog.items.end(), isGroupBox);
  ASSERT_NE(framed, dialog.items.end());
  const Box frame = BoxOf(*framed);
  for (size_t i = 0; i < dialog.items.size(); ++i) {
    const DialogItem &item = dialog.items[i];
    SCOPED_TRACE(testing::Message() << "control " << i << " \"" << item.text.text << "\"");
    EXPECT_GT(item.cx, 0);
    EXPECT_GT(item.cy, 0);
    EXPECT_TRUE(Inside(BoxOf(item), client));
    if (isGroupBox(item)) continue;
    bool addressPart = item.windowClass.ordinal == kStatic || item.windowClass.ordinal == kEdit;
    EXPECT_EQ(Inside(BoxOf(item), frame), addressPart);
    if (!addressPart) {
      EXPECT_FALSE(Overlap(BoxOf(item), frame));
    }
    for (size_t j = i + 1; j < dialog.items.size(); ++j) {
      if (isGroupBox(dialog.items[j])) continue;
      EXPECT_FALSE(Overlap(BoxOf(item), BoxOf(dialog.items[j])))
          << "overlaps control " << j << " \"" << dialog.items[j].text.text << "\"";
    }
  }
}

BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR names) {
  reinterpret_cast<std::vector<uintptr_t> *>(names)->push_back(reinterpret_cast<uintptr_t>(name));
  return TRUE;
}

TEST_F(ModuleResources, TagFormatIsTheOnlyDialog) {
  std::vector<uintptr_t> names;
  EnumResourceNamesA(module_, RT_DIALOG, CollectName, reinterpret_cast<LONG_PTR>(&names));
  EXPECT_EQ(names, (std::vector<uintptr_t>{IDD_TAG_FORMAT}));
}

// ---- the version resource ----------------------------------------------------------

const std::map<std::string, std::string> kVersionStrings = {
    {"FileDescription", "TARVO 9 Fire Alarm System"},
    {"FileVersion", "9.0"},
    {"InternalName", "DIZUVOR9.dll"},
    {"OriginalFilename", "DIZUVOR9.dll"},
    {"ProductName", "TARVO 9 Fire Alarm System"},
    {"ProductVersion", "9.0"},
};
constexpr char kStringTable[] = "040904B0";  // US English, Unicode

void ExpectFixedInfo(const VS_FIXEDFILEINFO &fixed) {
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed.dwFileVersionMS, DWORD{MAKELONG(0, 9)});
  EXPECT_EQ(fixed.dwFileVersionLS, 0u);
  EXPECT_EQ(fixed.dwProductVersionMS, DWORD{MAKELONG(0, 9)});
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);
  EXPECT_EQ(fixed.dwFileFlags & fixed.dwFileFlagsMask, 0u);  // no debug, pre-release, patch
  EXPECT_EQ(fixed.dwFileOS, DWORD{VOS_NT_WINDOWS32});
  EXPECT_EQ(fixed.dwFileType, DWORD{VFT_DLL});
  EXPECT_EQ(fixed.dwFileSubtype, 0u);
}

// Read block by block: every string there is, so no other text (a company
// name, a copyright line) can slip in unseen.
TEST_F(ModuleResources, VersionResourceHoldsExactlyTheseEntries) {
  std::vector<uint8_t> bytes = Resource(RT_VERSION, VS_VERSION_INFO);
  ASSERT_FALSE(bytes.empty()) << "no version resource";
  std::optional<VersionInfo> info = ParseVersionInfo(bytes.data(), bytes.size());
  ASSERT_TRUE(info.has_value()) << "malformed version resource";

  ASSERT_EQ(info->fixed.size(), sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  std::copy(info->fixed.begin(), info->fixed.end(), reinterpret_cast<uint8_t *>(&fixed));
  ExpectFixedInfo(fixed);

  std::map<std::string, std::string> expected;
  for (const auto &[name, value] : kVersionStrings) {
    expected[std::string(kStringTable) + "/" + name] = value;
  }
  EXPECT_EQ(info->strings, expected);
  EXPECT_EQ(info->translation, (std::vector<uint16_t>{0x0409, 1200}));
}

// The same through the system's own reader, as a host or a file browser sees it.
TEST_F(ModuleResources, VersionResourceAsTheSystemReadsIt) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(TARVO_DRIVER_DLL, &handle);
  ASSERT_GT(size, 0u) << "error " << GetLastError();
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(TARVO_DRIVER_DLL, 0, size, block.data()));

  void *value = nullptr;
  UINT length = 0;
  char root[] = "\\";
  ASSERT_TRUE(VerQueryValueA(block.data(), root, &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  ExpectFixedInfo(*static_cast<const VS_FIXEDFILEINFO *>(value));

  char translation[] = "\\VarFileInfo\\Translation";
  ASSERT_TRUE(VerQueryValueA(block.data(), translation, &value, &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(static_cast<const WORD *>(value)[0], 0x0409);
  EXPECT_EQ(static_cast<const WORD *>(value)[1], 1200);

  std::map<std::string, std::string> read;
  for (const char *name : {"FileDescription", "FileVersion", "InternalName", "OriginalFilename",
                           "ProductName", "ProductVersion", "CompanyName", "LegalCopyright"}) {
    std::string path = std::string("\\StringFileInfo\\") + kStringTable + "\\" + name;
    if (VerQueryValueA(block.data(), path.data(), &value, &length) && length > 0) {
      read[name] = static_cast<const char *>(value);
    }
  }
  EXPECT_EQ(read, kVersionStrings);  // the company and copyright lines are left out
}

}  // namespace
}  // namespace restest

#endif  // _WIN32
