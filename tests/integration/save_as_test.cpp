// Saving a finished file into a folder the user picks: the names proposed, the clash with what is
// already in the folder, and the copy's hidden file, in real temporary folders. The dialogs are
// answered by a scripted host, and by the headless host's handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/headless_events.h"
#include "host/headless_handle.h"
#include "services/runtime/host_handle.h"
#include "services/runtime/local_files.h"
#include "services/runtime/save_as.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Answers the dialogs from two scripts and keeps what it was asked.
class ScriptedHost final : public HostHandle {
 public:
  std::deque<FolderAnswer> folders;
  std::deque<std::optional<std::string>> buttons;
  // The titles of the folder dialogs, in the order asked; an empty list proves the flow stopped
  // before it offered any folder.
  std::vector<std::string> folder_titles;
  // Each message dialog the flow raised, kept whole so a test can check its title, message and
  // button labels.
  std::vector<MessageDialog> questions;

  // Events, links and file dialogs play no part in the save-as flow, so these overrides only
  // satisfy the interface.
  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no opener")); }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  // A closed question is modelled by a nullopt answer, either scripted or from an exhausted queue;
  // the dialog is recorded before the answer is chosen, so an unanswered question still counts as
  // asked.
  std::optional<std::string> ask(const MessageDialog& dialog) override {
    questions.push_back(dialog);
    if (buttons.empty()) return std::nullopt;
    auto answer = buttons.front();
    buttons.pop_front();
    return answer;
  }
  // The title is recorded before the queue is checked, so a cancelled picker is still seen as
  // shown.
  FolderAnswer pick_folder(const FolderDialog& dialog) override {
    folder_titles.push_back(dialog.title);
    if (folders.empty()) return FolderAnswer::cancelled();
    auto answer = folders.front();
    folders.pop_front();
    return answer;
  }
};

// The file is opened truncating, so writing "old" over an earlier longer content leaves exactly
// the new bytes.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a folder holds: regular files with their bytes, folders as "<folder>", links as "-> target".
std::map<std::string, std::string> listing(const fs::path& folder) {
  // A std::map orders the entries by name, so two listings compare equal whatever order the
  // directory iterator yields.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Links are tested first because is_directory follows a link; otherwise a link to a folder
    // would be listed as "<folder>" and not as its target.
    if (entry.is_symlink())
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      out[name] = "<folder>";
    else
      out[name] = read_file(entry.path());
  }
  return out;
}

// Full paths are collected instead of a bare count, so a failing expectation prints which hidden
// copies were left behind.
std::vector<std::string> hidden_copies(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".vexa-export-")) found.push_back(entry.path().string());
  return found;
}

// Builds long inputs for the length cases, e.g. repeat("图", 78) is 78 three-byte characters, 234
// bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(SaveAsNames, UnsafeCharactersBecomeUnderscores) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each unsafe character becomes exactly one underscore, NUL and C1 controls included, while
  // other non-ASCII text such as full-width punctuation and the no-break space passes through byte
  // for byte. In the bidirectional row, 2 marks, 5 embeddings and overrides, 4 isolates and the 2
  // bars give 13 underscores. The right-to-left override row shows why: once it is replaced, the
  // name displays in the same order as its bytes.
  const Case cases[] = {
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("x\0y", 3), "x_y"},
      {"tab\there\nline\x7f", "tab_here_line_"},
      {"c1\u0085\u009f end", "c1__ end"},
      {"报告：第1章/草稿", "报告：第1章_草稿"},  // the full-width colon is no separator
      {"\u00a0keep\u00a0", "\u00a0keep\u00a0"},
      {"", ""},
      // Bidirectional marks, embeddings, overrides and isolates; their neighbours stay.
      {"invoice\u202egnp.exe", "invoice_gnp.exe"},
      {"\u200e\u200f|\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069", "_____________"},
      {"\u200d\u2029\u2065\u206a\u2029", "\u200d\u2029\u2065\u206a\u2029"},
      // The Arabic letter mark; the Arabic letters and signs beside it stay.
      {"\u0628\u061c\u0629.txt", "\u0628_\u0629.txt"},
      {"\u061b\u061c\u061d", "\u061b_\u061d"},
  };
  // SCOPED_TRACE labels each failure with its input, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(replace_unsafe_file_name_chars(c.in), c.out);
  }
}

TEST(SaveAsNames, SanitizeExportStem) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The cases show the order of steps: unsafe characters are replaced, dots and spaces are trimmed
  // from both ends, an empty result becomes the default stem, and a device name gets a leading
  // underscore. A device name is matched without regard to ASCII case on the part before the first
  // dot, after trailing spaces are trimmed ("AUX  " becomes "_AUX"). Only the digits 1 to 9 and
  // superscript one to three count for COM and LPT.
  const Case cases[] = {
      {"", "未命名"},
      {".", "未命名"},
      {" . . ", "未命名"},
      {" .. a/b ", "a_b"},
      {"...hidden..", "hidden"},
      {"\ttab", "_tab"},  // a control character is replaced before the ends are trimmed
      {"con", "_con"},
      {"con.backup", "_con.backup"},
      {"Com1", "_Com1"},
      {"nul.txt.bak", "_nul.txt.bak"},
      {"AUX  ", "_AUX"},
      {"PRN", "_PRN"},
      {"conin$", "_conin$"},
      {"CONOUT$.log", "_CONOUT$.log"},
      {"lpt9", "_lpt9"},
      {"LPT\u00b9", "_LPT\u00b9"},
      {"com\u00b2", "_com\u00b2"},
      {"COM\u00b3.x", "_COM\u00b3.x"},
      {"COM0", "COM0"},
      {"LPT0", "LPT0"},
      {"COM10", "COM10"},
      {"COM\u2074", "COM\u2074"},  // superscript four is no device
      {"connect", "connect"},
      {"con backup", "con backup"},                  // compared exactly, not by prefix
      {"\uff23\uff2f\uff2e", "\uff23\uff2f\uff2e"},  // full-width letters are not upper-cased ASCII
      {"my.con", "my.con"},
      {"报告", "报告"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_export_stem(c.in), c.out);
  }
}

TEST(SaveAsNames, ExportCandidateName) {
  // Each 图 takes three bytes in UTF-8, so the 300 of them make 900 bytes, far over the allowance.
  const std::string chinese300 = repeat("图", 300);
  struct Case {
    const char* why;
    std::string stem;
    std::string extension;
    std::uint32_t n;
    std::string out;
  };
  // The whole name may take at most 240 bytes, and the stem gets what the extension and the number
  // suffix leave. With ".png", 236 bytes remain: 78 characters of 图 take 234 bytes, while 79 would
  // take 237. " (2)" costs 4 more, leaving 232 bytes, or 77 characters. A cut never splits a UTF-8
  // sequence, and trailing dots and spaces are trimmed after the cut.
  const Case cases[] = {
      {"the first candidate is the name itself", "name", "png", 1, "name.png"},
      {"the second carries its number", "name", "png", 2, "name (2).png"},
      {"the largest number", "name", "zip", 4294967295u, "name (4294967295).zip"},
      {"300 Chinese characters: 78 whole ones fit 236 bytes", chinese300, "png", 1, repeat("图", 78) + ".png"},
      {"with ' (2)' 232 bytes are left: 77 characters", chinese300, "png", 2, repeat("图", 77) + " (2).png"},
      {"ASCII is cut at the allowance", std::string(300, 'a'), "png", 1, std::string(236, 'a') + ".png"},
      {"a longer extension leaves less", std::string(300, 'a'), "jpeg", 1, std::string(235, 'a') + ".jpeg"},
      {"a cut inside a four-byte character moves back to its start", std::string(234, 'a') + "\U0001F600", "png", 1,
       std::string(234, 'a') + ".png"},
      {"a cut right after a whole character keeps it", std::string(232, 'a') + "\U0001F600" + "b", "png", 1,
       std::string(232, 'a') + "\U0001F600" + ".png"},
      {"a cut that leaves a space ends before it", std::string(235, 'a') + " bbbb", "png", 1,
       std::string(235, 'a') + ".png"},
      {"trailing dots and spaces go", "a. .", "png", 1, "a.png"},
      {"trailing dots go before the suffix too", "a..", "png", 3, "a (3).png"},
      {"a stem of dots leaves nothing", "...", "png", 1, ".png"},
      {"a stem that fits is kept whole", std::string(236, 'a'), "png", 1, std::string(236, 'a') + ".png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string name = export_candidate_name(c.stem, c.extension, c.n);
    EXPECT_EQ(name, c.out);
    // The size bound is checked for every case, besides the exact name, so a new case cannot pass
    // with an over-long result.
    EXPECT_LE(name.size(), 240u);
  }
}

TEST(SaveAsNames, ResolveExportTempPath) {
  const fs::path dir = "/data/exports";
  struct Case {
    std::string name;
    std::string extension;
    std::optional<fs::path> out;
  };
  // 32 hex digits with mixed case; both cases of digit are accepted, while the extension must
  // match exactly and in lower case.
  const std::string hex = "0123456789ABCDEFabcdef0123456789";
  // A temporary export name is accepted only as exactly 32 hex digits, a dot and the expected
  // extension, and it resolves to a path under dir. One digit fewer or more, a second suffix, an
  // upper-case extension, a non-hex letter or any slash gives nullopt, so no name can lead out of
  // dir.
  const Case cases[] = {
      {hex + ".png", "png", dir / (hex + ".png")},
      {hex + ".zip", "zip", dir / (hex + ".zip")},
      {hex + ".png", "zip", std::nullopt},
      {hex.substr(1) + ".png", "png", std::nullopt},
      {hex + "0.png", "png", std::nullopt},
      {hex + ".png.bak", "png", std::nullopt},
      {hex + ".PNG", "png", std::nullopt},
      {hex, "png", std::nullopt},
      {hex + ".", "png", std::nullopt},
      {"0123456789abcdef0123456789abcdeg.png", "png", std::nullopt},
      {"../../../../etc/passwd.png", "png", std::nullopt},
      {"0123456789abcdef/123456789abcdef.png", "png", std::nullopt},
      {"", "png", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " for " + c.extension);
    EXPECT_EQ(resolve_export_temp_path(dir, c.name, c.extension), c.out);
  }
}

TEST(SaveAsNames, ExportWriteError) {
  const std::string replace = "无法替换文件。请关闭正在使用该文件的程序，或选择「保留两份」重新导出。";
  const std::string folder = "无法写入所选文件夹，请选择有写入权限的文件夹。";
  struct Case {
    int err;
    ExportSaveMode mode;
    std::string text;
    std::string message;
  };
  // Replace maps access, permission, busy and text-busy errors to the replace message, and
  // keep-both maps access and permission errors to the folder message. Any other error, busy under
  // keep-both included, is shown as the generic prefix followed by the error's own text. Every
  // result carries ErrorCode::Error.
  const Case cases[] = {
      {EACCES, ExportSaveMode::Replace, "denied", replace},
      {EPERM, ExportSaveMode::Replace, "not permitted", replace},
      {EBUSY, ExportSaveMode::Replace, "busy", replace},
      {ETXTBSY, ExportSaveMode::Replace, "text busy", replace},
      {ENOSPC, ExportSaveMode::Replace, "no space", "写入导出文件失败：no space"},
      {EACCES, ExportSaveMode::KeepBoth, "denied", folder},
      {EPERM, ExportSaveMode::KeepBoth, "not permitted", folder},
      {EBUSY, ExportSaveMode::KeepBoth, "busy", "写入导出文件失败：busy"},
      {EEXIST, ExportSaveMode::KeepBoth, "找不到可用的文件名", "写入导出文件失败：找不到可用的文件名"},
      {EEXIST, ExportSaveMode::Replace, "保存位置已有同名文件夹或链接",
       "写入导出文件失败：保存位置已有同名文件夹或链接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // std::generic_category is used so the plain errno values compare the same way as codes raised
    // by the filesystem library.
    const AppError error =
        export_write_error(ExportIoError{std::error_code(c.err, std::generic_category()), c.text}, c.mode);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, ErrorCode::Error);
  }
}

// ---------------------------------------------------------------------------------------------
// The whole flow in a temporary folder

struct Outcome {
  std::optional<std::string> saved_name;  // the answer's last component
  std::string error;                      // empty: no error
  bool cancelled = false;
};

// These helpers keep the table rows short; each sets exactly one of the three outcome kinds.
Outcome saved(std::string name) { return Outcome{std::move(name), {}, false}; }
Outcome error(std::string message) { return Outcome{std::nullopt, std::move(message), false}; }
Outcome cancelled() { return Outcome{std::nullopt, {}, true}; }

TEST(SaveAs, SettlesEachClashWithWhatIsInTheFolder) {
  const std::string kSource = "new picture bytes";
  struct Case {
    const char* why;
    std::string proposed;
    // Arranges the folder; `source` is the path of a file holding kSource outside it, which the
    // arrangement may move.
    std::function<void(const fs::path& folder, fs::path& source)> arrange;
    std::function<FolderAnswer(const fs::path& folder)> pick;
    std::vector<std::optional<std::string>> buttons;
    bool asked;
    Outcome outcome;
    std::map<std::string, std::string> after;  // the folder afterwards
  };
  // Default arrangement and picker: nothing is placed in the folder, and the folder itself is the
  // picked answer.
  auto none = [](const fs::path&, fs::path&) {};
  auto the_folder = [](const fs::path& folder) { return FolderAnswer::picked(folder.string()); };
  // Creates each named file with the content "old <name>", so the listing afterwards shows which
  // files were left untouched.
  auto existing = [](std::vector<std::string> names) {
    return [names](const fs::path& folder, fs::path&) {
      for (const auto& n : names) write_file(folder / n, "old " + n);
    };
  };
  // Each row sets up the folder, the picker's answer and the scripted buttons. It then states
  // whether a clash question should appear, the result and the exact listing afterwards. A folder,
  // link or dangling link under the name is skipped to the next number without a question, as is
  // the source file itself; only a regular file that is not the source raises the question. An
  // empty expected listing means nothing may be written.
  const Case cases[] = {
      {"an empty folder: the proposed name, no question",
       "name.png",
       none,
       the_folder,
       {},
       false,
       saved("name.png"),
       {{"name.png", kSource}}},
      {"a folder under the name: the next number, no question",
       "name.png",
       [](const fs::path& f, fs::path&) { fs::create_directory(f / "name.png"); },
       the_folder,
       {},
       false,
       saved("name (2).png"),
       {{"name.png", "<folder>"}, {"name (2).png", kSource}}},
      {"a link to a file under the name is not followed: no question, the link stays",
       "name.png",
       [](const fs::path& f, fs::path&) {
         write_file(f / "elsewhere", "linked");
         fs::create_symlink("elsewhere", f / "name.png");
       },
       the_folder,
       {},
       false,
       saved("name (2).png"),
       {{"elsewhere", "linked"}, {"name.png", "-> elsewhere"}, {"name (2).png", kSource}}},
      {"a dangling link under the name is left alone",
       "name.png",
       [](const fs::path& f, fs::path&) { fs::create_symlink("missing", f / "name.png"); },
       the_folder,
       {},
       false,
       saved("name (2).png"),
       {{"name.png", "-> missing"}, {"name (2).png", kSource}}},
      {"the source itself under the name: a copy beside it, no question",
       "name.png",
       [](const fs::path& f, fs::path& source) {
         fs::rename(source, f / "name.png");
         source = f / "name.png";
       },
       the_folder,
       {},
       false,
       saved("name (2).png"),
       {{"name.png", kSource}, {"name (2).png", kSource}}},
      {"keep both after name and name (2): name (3)",
       "name.png",
       existing({"name.png", "name (2).png"}),
       the_folder,
       {"保留两份"},
       true,
       saved("name (3).png"),
       {{"name.png", "old name.png"}, {"name (2).png", "old name (2).png"}, {"name (3).png", kSource}}},
      {"replace overwrites the file",
       "name.png",
       existing({"name.png", "name (2).png"}),
       the_folder,
       {"替换"},
       true,
       saved("name.png"),
       {{"name.png", kSource}, {"name (2).png", "old name (2).png"}}},
      {"cancel at the question writes nothing",
       "name.png",
       existing({"name.png"}),
       the_folder,
       {"取消"},
       true,
       cancelled(),
       {{"name.png", "old name.png"}}},
      {"a closed question writes nothing",
       "name.png",
       existing({"name.png"}),
       the_folder,
       {std::nullopt},
       true,
       cancelled(),
       {{"name.png", "old name.png"}}},
      {"an unknown label writes nothing",
       "name.png",
       existing({"name.png"}),
       the_folder,
       {"OK"},
       true,
       cancelled(),
       {{"name.png", "old name.png"}}},
      {"cancel at the folder picker writes nothing",
       "name.png",
       existing({"name.png"}),
       [](const fs::path&) { return FolderAnswer::cancelled(); },
       {},
       false,
       cancelled(),
       {{"name.png", "old name.png"}}},
      {"a picker that cannot answer",
       "name.png",
       none,
       [](const fs::path&) { return FolderAnswer::undelivered(); },
       {},
       false,
       error("无法打开保存位置选择"),
       {}},
      {"a folder given as a file URL",
       "name.png",
       none,
       [](const fs::path& f) { return FolderAnswer::picked("file://localhost" + f.string()); },
       {},
       false,
       saved("name.png"),
       {{"name.png", kSource}}},
      {"a web address is no folder",
       "name.png",
       none,
       [](const fs::path&) { return FolderAnswer::picked("https://example.com/folder"); },
       {},
       false,
       error("无效的保存位置：请选择本机文件"),
       {}},
      {"a missing folder",
       "name.png",
       none,
       [](const fs::path& f) { return FolderAnswer::picked((f / "gone").string()); },
       {},
       false,
       error("无法访问保存位置：No such file or directory"),
       {}},
      {"an upper-case extension is refused before any dialog",
       "report.PNG",
       none,
       the_folder,
       {},
       false,
       error("无效的导出文件名"),
       {}},
      {"no dot is refused", "report", none, the_folder, {}, false, error("无效的导出文件名"), {}},
      {"an extension outside the list is refused",
       "report.exe",
       none,
       the_folder,
       {},
       false,
       error("无效的导出文件名"),
       {}},
      {"the last dot splits", "a.b.png", none, the_folder, {}, false, saved("a.b.png"), {{"a.b.png", kSource}}},
      {"an empty stem", ".png", none, the_folder, {}, false, saved("未命名.png"), {{"未命名.png", kSource}}},
      {"a stem cleaned", " .. a/b .png", none, the_folder, {}, false, saved("a_b.png"), {{"a_b.png", kSource}}},
      {"a device name", "con.png", none, the_folder, {}, false, saved("_con.png"), {{"_con.png", kSource}}},
      {"a superscript device name",
       "LPT\u00b9.png",
       none,
       the_folder,
       {},
       false,
       saved("_LPT\u00b9.png"),
       {{"_LPT\u00b9.png", kSource}}},
      {"COM0 is a name like any other",
       "COM0.png",
       none,
       the_folder,
       {},
       false,
       saved("COM0.png"),
       {{"COM0.png", kSource}}},
      {"the clash is with the cleaned name",
       "con.png",
       existing({"_con.png"}),
       the_folder,
       {"保留两份"},
       true,
       saved("_con (2).png"),
       {{"_con.png", "old _con.png"}, {"_con (2).png", kSource}}},
      {"a missing source is read before any dialog",
       "name.png",
       [](const fs::path&, fs::path& source) { fs::remove(source); },
       the_folder,
       {},
       false,
       error("读取导出文件失败：No such file or directory"),
       {}},
      {"a folder as the source",
       "name.png",
       [](const fs::path& f, fs::path& source) { source = f.parent_path(); },
       the_folder,
       {},
       false,
       error("读取导出文件失败：Is a directory"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const fs::path folder = dir.path() / "chosen";
    fs::create_directory(folder);
    // The source starts outside the chosen folder, so it only shows up in the listing when an
    // arrangement moves it there.
    fs::path source = dir.path() / "source.bin";
    write_file(source, kSource);
    c.arrange(folder, source);
    // Taken after the arrangement, which may delete the source or point it at a folder; only a
    // regular source is checked for being unchanged at the end.
    const bool source_is_file = fs::is_regular_file(source);

    ScriptedHost host;
    // The picker is called with the folder because some answers, such as the file URL and the
    // missing subfolder, are built from this run's temporary path.
    host.folders.push_back(c.pick(folder));
    for (const auto& b : c.buttons) host.buttons.push_back(b);
    // The result nests two layers: the outer one holds an error, the inner optional is empty when
    // the user cancelled, and otherwise it holds the saved path.
    const auto result = save_export_as(host, source, c.proposed, "导出漫画");

    if (!c.outcome.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.outcome.error);
      EXPECT_EQ(result.error().code, ErrorCode::Error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      if (c.outcome.cancelled) {
        EXPECT_EQ(*result, std::nullopt);
      } else {
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(fs::path(**result).filename().string(), *c.outcome.saved_name);
        EXPECT_EQ(read_file(**result), kSource);
      }
    }
    // A question is asked only for a clash with a regular file that is not the source, as the
    // asked column of each row states.
    EXPECT_EQ(!host.questions.empty(), c.asked);
    // Invalid names and unreadable sources are refused before the folder dialog, so only those two
    // messages may leave the titles empty; every other outcome must have shown the picker.
    const bool refused_before_picker =
        c.outcome.error.starts_with("无效的导出文件名") || c.outcome.error.starts_with("读取导出文件失败");
    EXPECT_EQ(host.folder_titles.empty(), refused_before_picker);
    // An unused scripted button would mean the flow asked fewer questions than the case expects.
    EXPECT_TRUE(host.buttons.empty()) << "every scripted answer is used";
    EXPECT_EQ(listing(folder), c.after);
    EXPECT_TRUE(hidden_copies(folder).empty());
    // The source is compared even when it sits in the chosen folder under the clashing name, which
    // proves the copy went beside it.
    if (source_is_file) {
      EXPECT_EQ(read_file(source), kSource) << "the source is never touched";
    }
  }
}

TEST(SaveAs, AsksWithTheTitlesAndButtonsAndAnswersThePickedFormOfTheFolder) {
  TempDir dir;
  const fs::path real = dir.path() / "real folder";
  fs::create_directory(real);
  fs::create_directory_symlink("real folder", dir.path() / "alias");
  write_file(real / "漫画.png", "old");
  const fs::path source = dir.path() / "src.png";
  write_file(source, "new");

  ScriptedHost host;
  // The folder through a link, as a file URL with an escaped space and a trailing slash.
  host.folders.push_back(FolderAnswer::picked("file://" + (dir.path() / "alias").string() + "/"));
  // The file already in the real folder makes the flow ask; "keep both" then places the copy as
  // the next number.
  host.buttons.push_back("保留两份");
  auto result = save_export_as(host, source, "漫画.png", "导出图片");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result->has_value());
  // The returned path keeps the link name "alias" and drops the trailing slash, and the file lands
  // in the linked folder.
  EXPECT_EQ(**result, (dir.path() / "alias" / "漫画 (2).png").string()) << "the folder as picked, not resolved";
  EXPECT_EQ(read_file(real / "漫画 (2).png"), "new");

  ASSERT_EQ(host.folder_titles, std::vector<std::string>{"导出图片 · 选择保存文件夹"});
  ASSERT_EQ(host.questions.size(), 1u);
  EXPECT_EQ(host.questions[0].title, "文件名已存在");
  EXPECT_EQ(host.questions[0].message, "所选文件夹已存在「漫画.png」。保留两份会自动为新文件编号，替换会覆盖原文件。");
  EXPECT_EQ(host.questions[0].buttons, (std::vector<std::string>{"保留两份", "替换", "取消"}));

  // A folder name with a space, given as an escaped file URL.
  ScriptedHost again;
  // %20 must decode to the space in "real folder"; with nothing in the way, no question is asked
  // and the name is kept as given.
  std::string url = "file://" + dir.path().string() + "/real%20folder";
  again.folders.push_back(FolderAnswer::picked(url));
  auto second = save_export_as(again, source, "other.zip", "导出漫画");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(**second, (real / "other.zip").string());
  EXPECT_EQ(read_file(real / "other.zip"), "new");
}

// Runs `work` in a child process, as the unprivileged user when this runs as root (root writes
// anywhere), and returns what it printed.
std::string run_unprivileged(const std::function<std::string()>& work) {
  // out[0] is the read end for the parent and out[1] the write end for the child.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // A fork failure returns -1, which takes the parent branch; waitpid on -1 then leaves status 0,
  // so this case returns an empty text.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Root bypasses file permission checks, so a read-only folder would not fail the save; the
    // child drops to "nobody", or 65534 when that user is unknown.
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      const uid_t uid = nobody ? nobody->pw_uid : 65534;
      const gid_t gid = nobody ? nobody->pw_gid : 65534;
      // The order matters: supplementary groups and the group ID can only be changed while still
      // root, so setuid comes last. Any failure exits with 2, which the parent reports as "child
      // failed".
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    }
    const std::string text = work();
    // The whole message goes out in one write; the messages here are far smaller than the
    // 4096-byte read buffer.
    [[maybe_unused]] auto written = ::write(out[1], text.data(), text.size());
    // _exit ends the child without running the forked copy of the test runner's exit handlers.
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // The parent closed its write end first, so read returns 0 once the child's copy closes at exit,
  // ending the loop.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or a non-zero exit is turned into a fixed text, so the message comparison fails
  // visibly instead of matching by chance.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST(SaveAs, AFolderWithoutWritePermission) {
  struct Case {
    const char* why;
    bool existing;
    std::optional<std::string> button;
    std::string message;
  };
  // With no file under the name, no question is asked and the write error is the keep-both folder
  // message. With an existing file, the message follows the chosen button.
  const Case cases[] = {
      {"keep both", false, std::nullopt, "无法写入所选文件夹，请选择有写入权限的文件夹。"},
      {"replace", true, "替换", "无法替换文件。请关闭正在使用该文件的程序，或选择「保留两份」重新导出。"},
      {"keep both beside an existing file", true, "保留两份", "无法写入所选文件夹，请选择有写入权限的文件夹。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    // The parent folder must be traversable by the unprivileged child, which reads the source and
    // opens the locked folder.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path folder = dir.path() / "locked";
    fs::create_directory(folder);
    if (c.existing) write_file(folder / "name.png", "old");
    const fs::path source = dir.path() / "source.png";
    write_file(source, "new");
    fs::permissions(source, fs::perms(0644));
    // Read and execute without write: the child can list and enter the folder but not create or
    // rename entries in it.
    fs::permissions(folder, fs::perms(0555));

    // The save runs in a child so that dropping privileges does not affect this process; only the
    // message text crosses back.
    const std::string message = run_unprivileged([&] {
      ScriptedHost host;
      host.folders.push_back(FolderAnswer::picked(folder.string()));
      if (c.button) host.buttons.push_back(*c.button);
      auto result = save_export_as(host, source, "name.png", "导出漫画");
      if (result) return std::string("no error");
      return result.error().message;
    });
    // Write permission comes back before the checks, so this process can work in the folder again
    // whatever the assertions find.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(message, c.message);
    const std::map<std::string, std::string> expected =
        c.existing ? std::map<std::string, std::string>{{"name.png", "old"}} : std::map<std::string, std::string>{};
    EXPECT_EQ(listing(folder), expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The copy step on its own

TEST(PersistExportCopy, RefusesOrPlacesAndNeverLeavesItsHiddenFile) {
  struct Case {
    const char* why;
    ExportSaveMode mode;
    std::function<void(const fs::path&)> arrange;
    std::string name;   // empty: an error is expected
    std::string error;  // the user's message for it
  };
  // A refused replace must leave the folder exactly as arranged; keep-both skips each name taken
  // by anything, whether a file, folder or dangling link, and takes the next free number.
  const Case cases[] = {
      {"replace refuses a folder under the name", ExportSaveMode::Replace,
       [](const fs::path& f) { fs::create_directory(f / "a.png"); }, "",
       "写入导出文件失败：保存位置已有同名文件夹或链接"},
      {"replace refuses a link under the name", ExportSaveMode::Replace,
       [](const fs::path& f) {
         write_file(f / "target", "t");
         fs::create_symlink("target", f / "a.png");
       },
       "", "写入导出文件失败：保存位置已有同名文件夹或链接"},
      {"replace writes a missing name", ExportSaveMode::Replace, [](const fs::path&) {}, "a.png", ""},
      {"replace overwrites a file", ExportSaveMode::Replace, [](const fs::path& f) { write_file(f / "a.png", "x"); },
       "a.png", ""},
      {"keep both skips a file, a folder and a link", ExportSaveMode::KeepBoth,
       [](const fs::path& f) {
         write_file(f / "a.png", "x");
         fs::create_directory(f / "a (2).png");
         fs::create_symlink("nowhere", f / "a (3).png");
       },
       "a (4).png", ""},
  };
  // 80,000 bytes, large enough that the copy cannot be a single small write.
  const std::string bytes = repeat("0123456789abcdef", 5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const fs::path folder = dir.path() / "out";
    fs::create_directory(folder);
    c.arrange(folder);
    const auto before = listing(folder);
    write_file(dir.path() / "src", bytes);
    // A fresh descriptor for each case, because persist_export_copy takes ownership and closes it.
    const int fd = ::open((dir.path() / "src").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto placed = persist_export_copy(fd, folder, "a", "png", c.mode);
    // fcntl on a closed descriptor returns -1 with EBADF, which proves the call closed the source
    // on every path, errors included.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the source descriptor is closed";
    if (c.name.empty()) {
      ASSERT_FALSE(placed.has_value());
      EXPECT_EQ(export_write_error(placed.error(), c.mode).message, c.error);
      // The listing taken before the source was written is compared again, so a refusal left no
      // partial or renamed entry.
      EXPECT_EQ(listing(folder), before);
    } else {
      ASSERT_TRUE(placed.has_value()) << placed.error().text;
      EXPECT_EQ(*placed, c.name);
      EXPECT_EQ(read_file(folder / c.name), bytes);
    }
    // Each case, failing or not, must leave no file whose name starts with the hidden export
    // prefix.
    EXPECT_TRUE(hidden_copies(folder).empty());
  }
}

TEST(PersistExportCopy, CopiesAStreamThatIsNoRegularFileInPieces) {
  TempDir dir;
  // More than a few buffers' worth, fed through a pipe while the copy reads it.
  std::string bytes;
  // About 3 MiB plus 12,345 bytes in a pattern of period 251, so a lost, repeated or reordered
  // piece changes the content.
  for (std::size_t i = 0; i < (3u << 20) + 12345; ++i) bytes += char(i * 7 % 251);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe holds only a limited amount, so the writer runs on its own thread while the copy drains
  // the read end. Closing the write end afterwards gives the copy its end of file.
  std::thread feeder([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(pipe_fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::close(pipe_fds[1]);
  });
  // A pipe has no size to query in advance, so the copy has to read until end of file in repeated
  // pieces.
  auto placed = persist_export_copy(pipe_fds[0], dir.path(), "stream", "zip", ExportSaveMode::KeepBoth);
  // The feeder is joined only after the copy returns; joining first would wait forever on a full
  // pipe with no reader.
  feeder.join();
  ASSERT_TRUE(placed.has_value()) << placed.error().text;
  EXPECT_EQ(*placed, "stream.zip");
  EXPECT_EQ(read_file(dir.path() / "stream.zip"), bytes);
}

TEST(PersistExportCopy, AFailedReadRemovesTheHiddenFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "out";
  fs::create_directory(folder);
  // A folder opens for reading but cannot be read: the copy fails after its hidden file exists.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto placed = persist_export_copy(fd, folder, "a", "png", ExportSaveMode::KeepBoth);
  ASSERT_FALSE(placed.has_value());
  // The error keeps the errno of the failed read, is_a_directory here, not a generic code.
  EXPECT_EQ(placed.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(PersistExportCopy, TwoCopiesRacingForOneNameBothLand) {
  TempDir dir;
  write_file(dir.path() / "src", "same");
  // Eight threads race for "x.png" at once; each must end with a distinct name and no error text.
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  const fs::path folder = dir.path() / "out";
  fs::create_directory(folder);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each thread opens its own descriptor, since each call closes the one it is given.
    threads.emplace_back([&, i] {
      const int fd = ::open((dir.path() / "src").c_str(), O_RDONLY | O_CLOEXEC);
      auto placed = persist_export_copy(fd, folder, "x", "png", ExportSaveMode::KeepBoth);
      names[i] = placed ? *placed : "error: " + placed.error().text;
    });
  }
  for (auto& t : threads) t.join();
  // Sorting gives a fixed order to compare: "x (" comes before "x." because a space sorts before a
  // dot.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x (2).png", "x (3).png", "x (4).png", "x (5).png", "x (6).png",
                                             "x (7).png", "x (8).png", "x.png"}));
  // Eight entries and no more: no copy overwrote another and no hidden file was left.
  EXPECT_EQ(listing(folder).size(), 8u);
}

// ---------------------------------------------------------------------------------------------
// The headless host's answers

TEST(HeadlessFolderPicker, AnswersTheSaveFolderAndTheQueueSettlesTheClash) {
  EventBroadcaster events;
  {
    // Without a save folder the headless handle answers every folder dialog as cancelled.
    HeadlessHandle without(events, std::nullopt);
    EXPECT_EQ(without.pick_folder(FolderDialog{"t"}).kind, FolderAnswer::Kind::Cancelled);
  }
  TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  HeadlessHandle handle(events, out);
  const FolderAnswer answer = handle.pick_folder(FolderDialog{"t"});
  EXPECT_EQ(answer.kind, FolderAnswer::Kind::Picked);
  EXPECT_EQ(answer.location, out.string());
  {
    // A folder named relative to the working folder is answered as an absolute path.
    HeadlessHandle relative(events, fs::path("saved"));
    // A relative folder is resolved against the current working directory when the handle answers,
    // not left as given.
    EXPECT_EQ(relative.pick_folder(FolderDialog{"t"}).location, (fs::current_path() / "saved").string());
  }

  write_file(out / "clip.mp4", "old");
  const fs::path source = dir.path() / "src.mp4";
  write_file(source, "new");
  struct Case {
    std::optional<Json> queued;  // nothing queued: the question is cancelled
    std::optional<std::string> saved;
    std::string content;
  };
  // The handle raises a clash question for the existing "clip.mp4". Nothing queued, a null answer
  // and the cancel label all end as a cancelled save. Only the replace label writes, overwriting
  // in place.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "old"},
      {Json(nullptr), std::nullopt, "old"},
      {Json("取消"), std::nullopt, "old"},
      {Json("替换"), "clip.mp4", "new"},
  };
  for (const Case& c : cases) {
    // Restored on each pass because the replace case overwrites the file with "new".
    write_file(out / "clip.mp4", "old");
    if (c.queued) handle.queue_dialog_answer(*c.queued);
    auto result = save_export_as(handle, source, "clip.mp4", "导出成片");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->has_value(), c.saved.has_value());
    if (c.saved) {
      EXPECT_EQ(**result, (out / *c.saved).string());
    }
    EXPECT_EQ(read_file(out / "clip.mp4"), c.content);
    // A single entry proves that no numbered copy and no hidden file was made in any case.
    EXPECT_EQ(listing(out).size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Picked files as local paths

TEST(LocalFiles, ResolveLocalFilePath) {
  struct Case {
    std::string picked;
    std::optional<std::string> path;  // nullopt: refused
  };
  // Plain absolute paths pass through unchecked for existence, "/" included. A file URL must have
  // an empty host or "localhost", in any case. Percent escapes are decoded, and the query and
  // fragment are dropped. Dot segments are normalised. Every refusal, an embedded NUL, a remote
  // host, a non-file scheme, a relative path or an empty string, gives the same error.
  const Case cases[] = {
      {"/home/u/a b.png", "/home/u/a b.png"},
      {"/no/such/file.png", "/no/such/file.png"},
      {"/", "/"},
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file://localhost/tmp/x.jpg", "/tmp/x.jpg"},
      {"FILE://LOCALHOST/tmp/x.jpg", "/tmp/x.jpg"},
      {"file:///tmp/%E5%9B%BE.png", "/tmp/图.png"},
      {"file:///tmp/图 片.png", "/tmp/图 片.png"},
      {"file:///tmp/x.png?size=1#top", "/tmp/x.png"},
      {"file:///tmp/a/../b.png", "/tmp/b.png"},
      {"file:///tmp/100%25.png", "/tmp/100%.png"},
      {"file:///tmp/a%00b.png", std::nullopt},
      {std::string("/tmp/a\0b.png", 12), std::nullopt},
      {"file://server/share/p.png", std::nullopt},
      {"file://127.0.0.1/tmp/x.png", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"http://localhost/tmp/a.png", std::nullopt},
      {"vexa-asset://localhost/a.png", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"relative/a.png", std::nullopt},
      {"a.png", std::nullopt},
      {"", std::nullopt},
  };
  // Each case either resolves to the exact path string or fails with exactly the shared refusal
  // error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picked);
    auto resolved = resolve_local_file_path(c.picked);
    if (c.path) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
      EXPECT_EQ(resolved->string(), *c.path);
    } else {
      ASSERT_FALSE(resolved.has_value()) << resolved->string();
      EXPECT_EQ(resolved.error(), AppError("请选择本机文件", ErrorCode::Error));
    }
  }
}

TEST(LocalFiles, AListStopsAtTheFirstRefusal) {
  // One refused entry fails the whole list, with no partial result for the entries before it.
  auto refused = resolve_local_files({"/tmp/a.png", "https://example.com/b.png", "/tmp/c.png"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "请选择本机文件");

  // "/" has no file name, so its name is empty; the bad byte 0xff stays in the path but shows as
  // U+FFFD in the display name.
  auto entries = resolve_local_files({"/tmp/a.png", "file:///tmp/%E5%9B%BE.jpg", "/", "/tmp/bad\xff.png"});
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  ASSERT_EQ(entries->size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/tmp/a.png", "a.png"}, {"/tmp/图.jpg", "图.jpg"}, {"/", ""}, {"/tmp/bad\xff.png", "bad\uFFFD.png"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*entries)[i].path.string(), expected[i].first);
    EXPECT_EQ((*entries)[i].name, expected[i].second);
  }
}

TEST(LocalFiles, LossyPathTextReplacesWhatIsNoUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In these cases each byte that cannot start or continue valid UTF-8 becomes one U+FFFD. The
  // three-byte surrogate gives three, the two-byte overlong slash two, and the cut two-byte prefix
  // two; valid text is kept as it is.
  const Case cases[] = {
      {"/tmp/图.png", "/tmp/图.png"},           {"/a\xff", "/a\uFFFD"},
      {"/\xed\xa0\x80", "/\uFFFD\uFFFD\uFFFD"},  // a surrogate written as UTF-8
      {"/\xc0\xaf", "/\uFFFD\uFFFD"},            // an overlong slash
      {"/\xe5\x9b", "/\uFFFD\uFFFD"},            // a cut character
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_path_text(c.in), c.out);
}

}  // namespace
}  // namespace drawlark
