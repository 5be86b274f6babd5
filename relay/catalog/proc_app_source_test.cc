/*
 * Runs ProcAppSource against a temporary directory tree in place of the live system. A test writes
 * desktop files under share or home, programs under bin and process directories under proc, then
 * calls scan, which points a fresh source at them. The ID lists it compares are in ascending order
 * of process ID, so the numbers given to addProcess decide the expected order. User, locale,
 * search path and icon theme are set by scan, which keeps the settings of the machine out of the
 * results.
 */
#include "relay/catalog/proc_app_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace mosslark::relay {
namespace {

namespace fs = std::filesystem;
using mosslark::testing::TempDir;
using mosslark::testing::writeFile;

// Reaches the source only as text in the status files and as an option, so the tests need not run
// under this account.
constexpr uid_t kUser = 1000;

// A fake /proc tree, data directories and programs, and the source over them.
class ProcAppSourceTest : public ::testing::Test {
 protected:
  // Designated initialisers must follow the order of these members, for example `.cgroup` before
  // `.executable` before `.environment`.
  struct Process {
    pid_t pid = 0;
    // The tests create no process 1, so by default a process has no resolved parent and counts as
    // an instance of its own.
    pid_t parent = 1;
    uid_t uid = kUser;
    // A login session scope names no app, which leaves the decision to the later signals unless a
    // test sets another cgroup.
    std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
    std::string executable = {};  // empty: no exe link (a kernel thread, or no access)
    std::vector<std::string> environment = {};
    // Empty: no .flatpak-info file is written.
    std::string flatpakInfo = {};
  };

  void SetUp() override {
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share/applications");
    fs::create_directories(root_ / "home/applications");
  }

  void addProcess(const Process& process) {
    std::string dir = root_ / "proc/" + std::to_string(process.pid);
    fs::create_directories(dir + "/root");
    // The Uid line has the four columns of the kernel's format. The last two are 0, so code that
    // took its value from there would see another user and skip the process.
    writeFile(dir + "/status", "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nPPid:\t" +
                                   std::to_string(process.parent) + "\nUid:\t" + std::to_string(process.uid) + "\t" +
                                   std::to_string(process.uid) + "\t0\t0\n");
    writeFile(dir + "/cgroup", process.cgroup);
    std::string environ;
    // Each variable ends in a NUL, as in the real environ file. It has to be the character '\0',
    // since appending the string "\0" would add nothing.
    for (const std::string& variable : process.environment) environ += variable + '\0';
    writeFile(dir + "/environ", environ);
    // The link may dangle: tests point it at programs that were never created, and its text is
    // still readable.
    if (!process.executable.empty()) fs::create_symlink(process.executable, dir + "/exe");
    if (!process.flatpakInfo.empty()) writeFile(dir + "/root/.flatpak-info", process.flatpakInfo);
  }

  // An executable file in the fake bin directory; its path.
  std::string program(const std::string& name) {
    std::string path = root_ / "bin/" + name;
    writeFile(path, "#!/bin/sh\n", 0755);
    return path;
  }

  // `relativePath` may contain a subdirectory, which becomes part of the ID: vendor/hinted.desktop
  // is "vendor-hinted". The group header is added here, so `body` starts directly with its keys.
  void desktopFile(const std::string& relativePath, const std::string& body, const std::string& dataDir = "share") {
    std::string path = root_ / dataDir + "/applications/" + relativePath;
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "[Desktop Entry]\n" + body);
  }

  std::vector<RunningApp> scan(const std::string& locale = "") {
    ProcAppSourceOptions options;
    options.procRoot = root_ / "proc";
    options.user = kUser;
    // home comes before share, so a file there takes precedence over one of the same name in
    // share.
    options.environment.dataDirs = {root_ / "home", root_ / "share"};
    options.environment.home = root_ / "home";
    options.environment.configHome = root_ / "config";
    options.environment.locale = locale;
    options.environment.searchPath = {root_ / "bin"};
    // A theme given here keeps the source from asking for the current one.
    options.iconTheme = "hicolor";
    return ProcAppSource(options).runningApplications();
  }

  static std::vector<std::string> ids(const std::vector<RunningApp>& apps) {
    std::vector<std::string> result;
    // A placeholder makes a missing ID show up as a readable mismatch in the comparison.
    for (const RunningApp& app : apps) result.push_back(app.bundleId.value_or("<none>"));
    return result;
  }

  // appScope("browser", 2) ends in "app-gnome-browser-2.scope". Dashes separate the parts of the
  // unit name, so a dash inside an ID is passed as \x2d. Different values of `random` stand for
  // separate launches.
  static std::string appScope(const std::string& escapedId, int random = 77) {
    return "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-" + escapedId + "-" +
           std::to_string(random) + ".scope\n";
  }

  TempDir root_;
};

TEST_F(ProcAppSourceTest, ResolvesEachSignal) {
  desktopFile("org.example.Scoped.desktop", "Type=Application\nName=Scoped\n");
  desktopFile("my-editor.desktop", "Type=Application\nName=My Editor\n");
  desktopFile("org.example.Service.desktop", "Type=Application\nName=Service\n");
  desktopFile("org.example.Flat.desktop", "Type=Application\nName=Flat\n");
  // Snap entries are named after snap and app, joined by an underscore; the unit
  // snap.snapped.snapped.service of process 104 has to lead to this one.
  desktopFile("snapped_snapped.desktop", "Type=Application\nName=Snapped\n");
  desktopFile("vendor/hinted.desktop", "Type=Application\nName=Hinted\n");
  desktopFile("exec.desktop", "Type=Application\nName=By Exec\nExec=exec-app --new %U\n");
  // The Exec program is sh, so only TryExec can tie process 107 to this entry.
  desktopFile("tryexec.desktop", "Type=Application\nName=By TryExec\nExec=sh -c tryexec-app\nTryExec=" +
                                     program("tryexec-app") + "\n");
  // The entry above names this program without a directory, so it has to be found through the
  // search path. Creating it after the desktop file is fine, as the index is built during scan.
  program("exec-app");

  addProcess({.pid = 100, .cgroup = appScope("org.example.Scoped")});
  // The escaped dash has to be decoded for the ID to match my-editor.desktop.
  addProcess({.pid = 101, .cgroup = appScope("my\\x2deditor")});
  // A service unit carries its instance after "@"; that part must not end up in the ID.
  addProcess({.pid = 102,
              .cgroup = "0::/user.slice/user@1000.service/app.slice/app-org.example.Service@5f3.service\n"});
  addProcess({.pid = 103, .flatpakInfo = "[Application]\nname=org.example.Flat\n"});
  addProcess({.pid = 104, .cgroup = "0::/user.slice/user@1000.service/app.slice/snap.snapped.snapped.service\n"});
  addProcess({.pid = 105,
              .environment = {"GIO_LAUNCHED_DESKTOP_FILE=" + (root_ / "share/applications/vendor/hinted.desktop"),
                              "GIO_LAUNCHED_DESKTOP_FILE_PID=105"}});
  addProcess({.pid = 106, .executable = root_ / "bin/exec-app"});
  addProcess({.pid = 107, .executable = root_ / "bin/tryexec-app"});
  // No entry names this program, so process 108 must be absent from the result.
  addProcess({.pid = 108, .executable = root_ / "bin/unknown"});

  std::vector<RunningApp> apps = scan();
  EXPECT_EQ(ids(apps), (std::vector<std::string>{"org.example.Scoped", "my-editor", "org.example.Service",
                                                 "org.example.Flat", "snapped_snapped", "vendor-hinted", "exec",
                                                 "tryexec"}));
  for (const RunningApp& app : apps) EXPECT_TRUE(app.regular) << *app.bundleId;
  // Index 6 is process 106, as 100 to 105 each yield one app before it.
  EXPECT_EQ(apps[6].localizedName, "By Exec");
  EXPECT_EQ(apps[6].executablePath, root_ / "bin/exec-app");
}

TEST_F(ProcAppSourceTest, TheFirstSignalNamingAnInstalledEntryWins) {
  desktopFile("scoped.desktop", "Type=Application\nName=Scoped\n");
  desktopFile("flat.desktop", "Type=Application\nName=Flat\n");
  desktopFile("hinted.desktop", "Type=Application\nName=Hinted\n");
  desktopFile("exec.desktop", "Type=Application\nName=Exec\nExec=" + program("exec-app") + "\n");
  // The 0 is a placeholder that withPid replaces with the process ID a test process should see.
  std::vector<std::string> hint = {"GIO_LAUNCHED_DESKTOP_FILE=" + (root_ / "share/applications/hinted.desktop"),
                                   "GIO_LAUNCHED_DESKTOP_FILE_PID=0"};
  auto withPid = [&](pid_t pid) {
    std::vector<std::string> environment = hint;
    environment[1] = "GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::to_string(pid);
    return environment;
  };
  std::string exe = root_ / "bin/exec-app";
  std::string flat = "[Application]\nname=flat\n";
  // Process 10 carries all four signals used here. The following ones lose the leading signal step
  // by step, so the expected list reads in order of precedence.
  addProcess({.pid = 10, .cgroup = appScope("scoped"), .executable = exe, .environment = withPid(10), .flatpakInfo = flat});
  // The scope names an app without a desktop entry, which must pass the decision on to the Flatpak
  // info and not end the search.
  addProcess({.pid = 20, .cgroup = appScope("not-installed"), .executable = exe, .environment = withPid(20),
              .flatpakInfo = flat});
  addProcess({.pid = 30, .executable = exe, .environment = withPid(30)});
  // The hint names another process (this one inherited it): the executable decides.
  addProcess({.pid = 40, .parent = 1, .executable = exe, .environment = withPid(30)});
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"scoped", "flat", "hinted", "exec"}));
}

TEST_F(ProcAppSourceTest, HiddenTerminalAndOtherEntriesAreNotRegular) {
  desktopFile("nodisplay.desktop", "Type=Application\nName=A\nNoDisplay=true\n");
  desktopFile("terminal.desktop", "Type=Application\nName=B\nTerminal=true\n");
  desktopFile("link.desktop", "Type=Link\nName=C\n");
  desktopFile("hidden.desktop", "Type=Application\nName=D\n");
  // Takes the place of the entry above because home is searched first. The app is still expected
  // in the list, only not as a regular one.
  desktopFile("hidden.desktop", "Type=Application\nName=D\nHidden=true\n", "home");  // the user deleted it
  desktopFile("shown.desktop", "Type=Application\nName=E\n");
  // Counts up along the loop, so the apps come back in the order of the IDs below.
  pid_t pid = 200;
  for (const char* id : {"nodisplay", "terminal", "link", "hidden", "shown"}) {
    addProcess({.pid = pid++, .cgroup = appScope(id)});
  }
  std::vector<RunningApp> apps = scan();
  // All five are listed: an entry that is not regular changes the flag, not the presence of the
  // app. The check must hold before the flags are compared by position.
  ASSERT_EQ(ids(apps), (std::vector<std::string>{"nodisplay", "terminal", "link", "hidden", "shown"}));
  std::vector<bool> regular;
  for (const RunningApp& app : apps) regular.push_back(app.regular);
  EXPECT_EQ(regular, (std::vector<bool>{false, false, false, false, true}));
}

TEST_F(ProcAppSourceTest, OneEntryPerInstance) {
  desktopFile("browser.desktop", "Type=Application\nName=Browser\nExec=" + program("browser") + "\n");
  desktopFile("viewer.desktop", "Type=Application\nName=Viewer\n");
  std::string browser = root_ / "bin/browser";
  // Two launches, each with helper children of the same app, one grandchild.
  addProcess({.pid = 300, .parent = 1, .cgroup = appScope("browser", 1), .executable = browser});
  addProcess({.pid = 301, .parent = 300, .cgroup = appScope("browser", 1), .executable = browser});
  // Its parent 301 is itself left out of the list, yet still has to serve for the comparison. The
  // executable matches no entry, so the scope alone ties this process to the browser.
  addProcess({.pid = 302, .parent = 301, .cgroup = appScope("browser", 1), .executable = root_ / "bin/helper"});
  // Parent 1 is not a resolved process, so this second launch is listed although its ID equals
  // that of 300.
  addProcess({.pid = 310, .parent = 1, .cgroup = appScope("browser", 2), .executable = browser});
  // The default cgroup says nothing, so its ID comes from another signal than its parent's; only
  // the resulting IDs are compared.
  addProcess({.pid = 311, .parent = 310, .executable = browser});  // same app found by its executable
  // Another app started by the browser is an instance of its own.
  addProcess({.pid = 320, .parent = 300, .cgroup = appScope("viewer")});
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"browser", "browser", "viewer"}));
}

TEST_F(ProcAppSourceTest, NamesExecutablesAndIcons) {
  fs::create_directories(root_ / "share/icons/hicolor/64x64/apps");
  // Declares the one directory that holds the icon, so that the lookup by bare name can find the
  // file written next.
  writeFile(root_ / "share/icons/hicolor/index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=64x64/apps\n[64x64/apps]\nSize=64\nType=Fixed\n");
  writeFile(root_ / "share/icons/hicolor/64x64/apps/org.example.Painter.png", "png");
  desktopFile("org.example.Painter.desktop",
              "Type=Application\nName=Painter\nName[fr]=Peintre\nIcon=org.example.Painter\n");
  // Has no Name key and an icon that does not exist; both must come out as absent values, with the
  // app still listed.
  desktopFile("org.example.Plain.desktop", "Type=Application\nIcon=missing-icon\n");
  // The suffix is part of the link text here, as the kernel would show it, and must be gone from
  // the reported path.
  addProcess({.pid = 400, .cgroup = appScope("org.example.Painter"), .executable = root_ / "bin/painter (deleted)"});
  addProcess({.pid = 401, .cgroup = appScope("org.example.Plain")});  // no executable link at all

  // There is no Name[fr_FR], so the match falls back to the language alone, Name[fr].
  std::vector<RunningApp> apps = scan("fr_FR.UTF-8");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].localizedName, "Peintre");
  EXPECT_EQ(apps[0].executablePath, root_ / "bin/painter");
  EXPECT_EQ(apps[0].iconPath, root_ / "share/icons/hicolor/64x64/apps/org.example.Painter.png");
  EXPECT_EQ(apps[1].localizedName, std::nullopt);
  EXPECT_EQ(apps[1].executablePath, std::nullopt);
  EXPECT_EQ(apps[1].iconPath, std::nullopt);
  // No German name exists, so the plain Name is used. Index 0 is process 400, the lower of the two
  // IDs.
  EXPECT_EQ(scan("de_DE.UTF-8")[0].localizedName, "Painter");
}

TEST_F(ProcAppSourceTest, SkipsOtherUsersUnreadableAndMalformedEntries) {
  desktopFile("app.desktop", "Type=Application\nName=App\n");
  // The text contains a NUL, so its length is given: 10 bytes up to "garbage", the NUL, a newline,
  // 14 for the header without its closing bracket and a last newline make 27.
  writeFile(root_ / "share/applications/broken.desktop", std::string("\xff\xfe garbage\0\n[Desktop Entry\n", 27));
  // The entry is valid in itself and the padding is one long comment line, so its size is what has
  // to rule it out.
  writeFile(root_ / "share/applications/huge.desktop",
            "[Desktop Entry]\nType=Application\nName=Huge\n" + std::string(1024 * 1024, '#'));
  // A directory with the name of a desktop file must not become an entry.
  fs::create_directories(root_ / "share/applications/dir.desktop");
  // Names an installed app, so its user ID is the only reason to leave it out.
  addProcess({.pid = 500, .uid = kUser + 1, .cgroup = appScope("app")});
  addProcess({.pid = 501, .cgroup = appScope("broken")});
  addProcess({.pid = 502, .cgroup = appScope("huge")});
  addProcess({.pid = 503, .cgroup = appScope("dir")});
  // Vanished mid-scan: a directory without status.
  fs::create_directories(root_ / "proc/504");
  // Status without a Uid line, and one with garbage.
  fs::create_directories(root_ / "proc/505");
  writeFile(root_ / "proc/505/status", "Name:\tx\nPPid:\t1\n");
  fs::create_directories(root_ / "proc/506");
  // 100000 bytes exceed the 64 KiB read from a status file, and there is no line break or field in
  // them.
  writeFile(root_ / "proc/506/status", std::string(100000, '\0'));
  // Not processes at all.
  fs::create_directories(root_ / "proc/self");
  writeFile(root_ / "proc/uptime", "1 2\n");
  // A FIFO where a file is expected never blocks the scan.
  addProcess({.pid = 507});
  // addProcess has written a regular file there, and mkfifo fails on a path that exists.
  fs::remove(root_ / "proc/507/environ");
  // Opening a FIFO without a writer for plain reading would wait forever, so a blocking open would
  // show as a hanging test.
  ASSERT_EQ(::mkfifo((root_ / "proc/507/environ").c_str(), 0600), 0);
  // The one process that qualifies. Having the highest ID, it also shows that the scan got past
  // everything before it.
  addProcess({.pid = 508, .cgroup = appScope("app")});
  EXPECT_EQ(ids(scan()), (std::vector<std::string>{"app"}));
}

TEST_F(ProcAppSourceTest, LaunchHintOutsideTheDataDirectories) {
  // Lies beside the data directories, not in one, so its ID can come only from its own file name.
  writeFile(root_ / "elsewhere.desktop", "[Desktop Entry]\nType=Application\nName=Elsewhere\n");
  desktopFile("installed.desktop", "Type=Application\nName=Installed\n");
  // Shares its ID with the installed entry but is a different file; process 601 must become
  // neither the one nor the other.
  writeFile(root_ / "installed.desktop", "[Desktop Entry]\nType=Application\nName=Impostor\n");
  addProcess({.pid = 600,
              .environment = {"GIO_LAUNCHED_DESKTOP_FILE=" + (root_ / "elsewhere.desktop"),
                              "GIO_LAUNCHED_DESKTOP_FILE_PID=600"}});
  addProcess({.pid = 601,
              .environment = {"GIO_LAUNCHED_DESKTOP_FILE=" + (root_ / "installed.desktop"),
                              "GIO_LAUNCHED_DESKTOP_FILE_PID=601"}});
  // A path that is not absolute is no usable hint.
  addProcess({.pid = 602,
              .environment = {"GIO_LAUNCHED_DESKTOP_FILE=relative.desktop", "GIO_LAUNCHED_DESKTOP_FILE_PID=602"}});
  std::vector<RunningApp> apps = scan();
  ASSERT_EQ(ids(apps), std::vector<std::string>{"elsewhere"});
  // The name was read from the outside file itself, as the index has no entry for it.
  EXPECT_EQ(apps[0].localizedName, "Elsewhere");
}

TEST_F(ProcAppSourceTest, AmbiguousExecutablesMatchNoApp) {
  // Two regular apps run the same program, so the executable alone cannot tell which one process
  // 700 is, and it stays unlisted.
  desktopFile("one.desktop", "Type=Application\nName=One\nExec=shared-app --one\n");
  desktopFile("two.desktop", "Type=Application\nName=Two\nExec=shared-app --two\n");
  // NoDisplay makes this entry not regular, so it does not compete for own-app and process 701
  // resolves to "own".
  desktopFile("helper.desktop", "Type=Application\nName=Helper\nNoDisplay=true\nExec=own-app --helper\n");
  desktopFile("own.desktop", "Type=Application\nName=Own\nExec=own-app\n");
  // The program is created while the argument is built, so it exists by the time scan builds the
  // index.
  addProcess({.pid = 700, .executable = program("shared-app")});
  addProcess({.pid = 701, .executable = program("own-app")});
  EXPECT_EQ(ids(scan()), std::vector<std::string>{"own"});
}

TEST_F(ProcAppSourceTest, NoProcTreeMeansNoApps) {
  ProcAppSourceOptions options;
  // This path is never created, so opening it fails and the scan ends with an empty list, not an
  // error.
  options.procRoot = root_ / "nothing-here";
  options.user = kUser;
  EXPECT_TRUE(ProcAppSource(options).runningApplications().empty());
}

}  // namespace
}  // namespace mosslark::relay
