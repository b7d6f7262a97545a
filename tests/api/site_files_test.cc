// The public-file helpers on real folders: names, content types, listings, paths and parts,
// and that a symbolic link is never listed or served.
#include "api/site_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The parent folder must exist, because ofstream creates none. The stream closes at the end of the
// statement, so the file has its full size when the helpers look at it.
void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> Names(const std::vector<api::SiteFile>& files) {
  std::vector<std::string> out;
  // The order is kept, so comparing the names also checks how the listing is sorted.
  for (const api::SiteFile& f : files) out.push_back(f.Name);
  return out;
}

TEST(SiteFiles, Names) {
  const std::string letters64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  // A servable name has 1 to 64 characters and starts with an ASCII letter or digit; dots, dashes
  // and underscores may only follow. A slash, a space, a trailing newline or a non-ASCII letter
  // makes it invalid.
  const std::vector<Case> cases = {
      {"a", true},        {"index.html", true}, {letters64, true}, {"0-x_y.Z", true},
      {"", false},        {".hidden", false},   {"-x", false},     {"a b", false},
      {"\xc3\xbc.txt", false},  // ü.txt
      {letters64 + "a", false}, {"a/b", false}, {"a\n", false},    {"_a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(api::SiteName(c.name), c.ok) << "'" << c.name << "'";
}

TEST(SiteFiles, ContentTypes) {
  struct Case {
    std::string name;
    std::string type;
  };
  // The type comes from the last extension, in either case, and is empty when that is unknown:
  // "a.tar.gz" is judged by "gz". The dot in "docs.old/readme" belongs to the folder and does not
  // count. ".png" gets a type although SiteName refuses names that start with a dot.
  const std::vector<Case> cases = {
      {"PHOTO.JPG", "image/jpeg"},
      {"clip.M4V", "video/mp4"},
      {"page.htm", "text/html; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"song.opus", "audio/ogg"},
      {"logo.svg", "image/svg+xml"},
      {"a.tar.gz", ""},
      {"notes", ""},
      {"docs.old/readme", ""},
      {"dir/pic.webp", "image/webp"},
      {".png", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(api::SiteType(c.name), c.type) << c.name;
}

TEST(SiteFiles, Paths) {
  struct Case {
    std::string path;
    std::pair<std::string, bool> site, moment;
  };
  // The prefix is cut off whenever it is there, and the flag is true only if the rest is also a
  // servable name. "site/../x" thus gives "../x" with false, so a caller must test the flag before
  // using the text.
  const std::vector<Case> cases = {
      {"site/index.html", {"index.html", true}, {"site/index.html", false}},
      {"site/", {"", false}, {"site/", false}},
      {"pages/x", {"pages/x", false}, {"pages/x", false}},
      {"site/../x", {"../x", false}, {"site/../x", false}},
      {"m/clip.mp4", {"m/clip.mp4", false}, {"clip.mp4", true}},
      {"m/.x", {"m/.x", false}, {".x", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::SitePath(c.path), c.site) << c.path;
    EXPECT_EQ(api::MomentPath(c.path), c.moment) << c.path;
  }
}

TEST(SiteFiles, ListKeepsRegularFilesWithServableNamesInByteOrder) {
  testutil::TempDir root("vimo-site");
  const std::string dir = root.path() + "/site";
  fs::create_directories(dir + "/pics");
  Write(dir + "/a.txt", "hello");
  Write(dir + "/B.txt", "x");
  Write(dir + "/.env", "SECRET=1");
  Write(root.path() + "/outside.txt", "not public");
  // The name itself is servable, so only the check for links can keep this file, which lies
  // outside the site folder, out of the list.
  fs::create_symlink(root.path() + "/outside.txt", dir + "/link.txt");
  fs::create_directory_symlink(dir + "/pics", dir + "/album");
  // Another servable name on something that is not a regular file. Opening a pipe for reading can
  // block until a writer appears, so its kind has to be found without a plain open.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);

  const std::vector<api::SiteFile> files = api::SiteList(dir);
  // 'B' (0x42) sorts before 'a' (0x61) in byte order.
  EXPECT_EQ(Names(files), (std::vector<std::string>{"B.txt", "a.txt"}));
  // Guards the index below: files[1] is a.txt with the 5 bytes of "hello".
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].Size, 5);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/a.txt").c_str(), &st), 0);
  // ModTime counts nanoseconds since the epoch, so seconds are widened to 64 bits before the
  // multiplication and the nanosecond part is added.
  EXPECT_EQ(files[1].ModTime.time_since_epoch().count(),
            int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);

  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(api::SiteList(root.path() + "/missing").empty());
}

TEST(SiteFiles, ReadParts) {
  testutil::TempDir root("vimo-site");
  const std::string dir = root.path() + "/site";
  fs::create_directories(dir);
  fs::create_directories(root.path() + "/moments");
  // 3 << 20 is 3145728 bytes, three times the 1 << 20 bytes that one part holds at most.
  const std::string big(3 << 20, 'z');
  Write(dir + "/index.html", "<p>hi</p>");
  Write(dir + "/big.bin", big);
  // The moments folder and advert.html lie beside the site folder, not in it. ReadSitePart is
  // given only the site folder and has to reach them through its parent.
  Write(root.path() + "/moments/m1.jpg", "JPEG");
  Write(root.path() + "/advert.html", "<b>ad</b>");
  Write(root.path() + "/private.txt", "secret");
  fs::create_symlink(root.path() + "/private.txt", dir + "/evil.txt");
  fs::create_symlink(root.path() + "/private.txt", root.path() + "/moments/link.jpg");

  // One read: size is the length of the whole file, not of the part, so a reader can tell how much
  // is left.
  struct Case {
    std::string path;
    int64_t off;
    std::string data;  // expected part, when no error
    int64_t size;
    std::string error;  // expected error text, "" for none
  };
  const int64_t big_size = static_cast<int64_t>(big.size());
  // An offset equal to the size is valid and gives an empty part: 9 of 9 bytes works, 10 is an
  // error, and so is -1. A read at big_size - 5 returns just the last five bytes. A path with a
  // bad prefix or name is "not a homepage file", while a link gets the same answer as a missing
  // file, so its presence does not show.
  const std::vector<Case> cases = {
      {"site/index.html", 0, "<p>hi</p>", 9, ""},
      {"site/index.html", 3, "hi</p>", 9, ""},
      {"site/index.html", 9, "", 9, ""},
      {"site/big.bin", 0, std::string(1 << 20, 'z'), big_size, ""},
      {"site/big.bin", big_size - 5, "zzzzz", big_size, ""},
      {"m/m1.jpg", 1, "PEG", 4, ""},
      {"a/advert.html", 0, "<b>ad</b>", 9, ""},
      {"site/index.html", -1, "", 0, "offset -1 past site/index.html's 9 bytes"},
      {"site/index.html", 10, "", 0, "offset 10 past site/index.html's 9 bytes"},
      {"site/../x", 0, "", 0, "\"site/../x\" is not a homepage file"},
      {"pages/x", 0, "", 0, "\"pages/x\" is not a homepage file"},
      {"site/", 0, "", 0, "\"site/\" is not a homepage file"},
      {"site/missing.txt", 0, "", 0, "its homepage has no site/missing.txt"},
      {"m/none.jpg", 0, "", 0, "its homepage has no m/none.jpg"},
      {"site/evil.txt", 0, "", 0, "its homepage has no site/evil.txt"},
      {"m/link.jpg", 0, "", 0, "its homepage has no m/link.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " @" + std::to_string(c.off));
    auto got = api::ReadSitePart(dir, c.path, c.off);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      // A failed result holds no Data or Size, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(std::string(got->Data.begin(), got->Data.end()), c.data);
    EXPECT_EQ(got->Size, c.size);
  }
}

TEST(SiteFiles, AnAdvertThatIsNoRegularFileIsNone) {
  struct Case {
    std::string what;
    std::function<void(const std::string& root)> make;
  };
  // Each case gets a fresh root because they all use the path advert.html. The link points to a
  // real file in the same folder, so it is refused for being a link and not for where it leads.
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}},
      {"a folder", [](const std::string& r) { fs::create_directory(r + "/advert.html"); }},
      {"a link",
       [](const std::string& r) {
         Write(r + "/real.html", "<b>ad</b>");
         fs::create_symlink(r + "/real.html", r + "/advert.html");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir root("vimo-site");
    fs::create_directories(root.path() + "/site");
    c.make(root.path());
    // A trailing slash names the same site folder.
    for (const std::string& dir : {root.path() + "/site", root.path() + "/site/"}) {
      auto got = api::ReadSitePart(dir, "a/advert.html", 0);
      ASSERT_FALSE(got.has_value());
      // The text is the same for all three cases and both spellings of the folder, so the answer
      // does not reveal what stands in the advert's place.
      EXPECT_EQ(got.error().Message(), "its homepage has no a/advert.html");
    }
  }
}

}  // namespace
