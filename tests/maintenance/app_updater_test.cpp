/*
 * Takes an app update through its stages with no release server: version text is parsed and
 * compared, a release list built in memory is cut down to one offer, addresses are held to the
 * release hosts, and an installer on disk must pass a signature check before it runs. The release
 * tests feed JSON to choose_update() and read the offer back. The install tests use real folders
 * made by new_update_installer_path(); as each call clears the folders of earlier calls, a test
 * removes only the last one itself.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/app_info.h"
#include "maintenance/app_updater.h"
#include "maintenance/service_hosts.h"

using namespace tolv;

TEST(AppVersions, ParseAndCompare) {
    using V = std::array<long long, 3>;
    // Parts compare as numbers, so 3.10.0 beats 3.9.9 (10 > 9) although it sorts lower as text.
    // Missing parts count as 0, a fourth part is dropped, and text with no number reads as 0.0.0.
    EXPECT_EQ(parse_version(QStringLiteral("v3.10.0")), (V{3, 10, 0}));
    EXPECT_EQ(parse_version(QStringLiteral("release-3.4")), (V{3, 4, 0}));
    EXPECT_EQ(parse_version(QStringLiteral("none")), (V{0, 0, 0}));
    EXPECT_EQ(parse_version(QStringLiteral("1.2.3.4")), (V{1, 2, 3}));
    EXPECT_TRUE(is_newer(QStringLiteral("v3.10.0"), QStringLiteral("3.9.9")));
    EXPECT_FALSE(is_newer(QString::fromLatin1(VERSION)));
    // Called with one version, is_newer() measures against the running build, and an equal version
    // is not newer. This pair holds only while that build is 3.3.26, so both numbers move along
    // when the version is raised.
    EXPECT_FALSE(is_newer(QStringLiteral("v3.3.26")));
    EXPECT_TRUE(is_newer(QStringLiteral("v3.3.27")));
}

namespace {

// The body has blanks and a line break around it so that the trimming of the offer's notes shows.
nlohmann::json release(const char* tag, nlohmann::json assets, bool draft = false, bool pre = false) {
    return {{"tag_name", tag},
            {"draft", draft},
            {"prerelease", pre},
            {"body", "  notes  \n"},
            {"assets", std::move(assets)}};
}

nlohmann::json asset(const char* name, qint64 size = 100) {
    return {{"name", name}, {"browser_download_url", std::string("https://github.com/x/") + name}, {"size", size}};
}

}  // namespace

TEST(AppReleases, NewestPublishedReleaseWithAnInstaller) {
    const auto setup = nlohmann::json::array({asset("TolvaneSetup.exe")});
    // Both orders are tried, since the pick must follow the version number and not the place in
    // the list.
    for (bool newest_first : {true, false}) {
        nlohmann::json list = nlohmann::json::array();
        list.push_back(release("v3.9.9", setup));
        list.push_back(release("v3.10.0", setup));
        if (newest_first) std::swap(list[0], list[1]);
        // By number alone 9.0.0 or 8.0.0 would win over 3.10.0; the draft and prerelease flags
        // must rule them out. The bare string after them must be passed over without ending the
        // search.
        list.push_back(release("v9.0.0", setup, /*draft=*/true));
        list.push_back(release("v8.0.0", setup, false, /*pre=*/true));
        list.push_back("not an object");
        const auto o = choose_update(list, QString());
        ASSERT_TRUE(o) << newest_first;
        EXPECT_EQ(o->version, QStringLiteral("v3.10.0"));
        EXPECT_EQ(o->notes, QStringLiteral("notes"));
        EXPECT_EQ(o->size, 100);
    }
    // No offer comes from the running version itself, from an empty tag, or from a reply that is
    // an object instead of a list.
    EXPECT_FALSE(choose_update(nlohmann::json::array({release("v3.3.26", setup)}), QString()));
    EXPECT_FALSE(choose_update(nlohmann::json::array({release("", setup)}), QString()));
    EXPECT_FALSE(choose_update(nlohmann::json::object(), QString()));
}

TEST(AppReleases, InstallerAssetChoice) {
    // v4.0.0 is above the running version, so only the asset names decide the result.
    auto pick = [](nlohmann::json assets) {
        const auto o = choose_update(nlohmann::json::array({release("v4.0.0", std::move(assets))}), QString());
        return o ? o->name : QStringLiteral("<none>");
    };
    // A name with "setup" in it wins over a plain .exe listed before it, in upper or lower case. A
    // plain .exe will do when it is alone, but "setup" without .exe will not.
    EXPECT_EQ(pick({asset("Tolvane.exe"), asset("Tolvane-SETUP-x64.EXE")}), QStringLiteral("Tolvane-SETUP-x64.EXE"));
    EXPECT_EQ(pick({asset("Tolvane.exe")}), QStringLiteral("Tolvane.exe"));
    EXPECT_EQ(pick({asset("setup.zip"), asset("notes.txt")}), QStringLiteral("<none>"));
    // The published digest comes along with the offer.
    auto a = asset("TolvaneSetup.exe");
    // The offer carries the bare digest in lower case: "sha256:ABCDEF" becomes "abcdef".
    a["digest"] = "sha256:ABCDEF";
    const auto o = choose_update(nlohmann::json::array({release("v4.0.0", {a})}), QString());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sha256, QStringLiteral("abcdef"));
}

TEST(AppReleases, InstallersOnlyOverHttpsFromTheReleaseHosts) {
    const QString web = release_web_host(), api = release_api_host();
    EXPECT_TRUE(is_release_host_url(QStringLiteral("https://%1/o/r/releases/download/v1/S.exe").arg(web)));
    EXPECT_TRUE(is_release_host_url(QStringLiteral("https://%1/x").arg(api)));
    EXPECT_FALSE(is_release_host_url(QStringLiteral("http://%1/o/r/S.exe").arg(web)));
    // The release host must be the whole host: not the start of a longer name, not a part of the
    // path, and not with a user name before it.
    EXPECT_FALSE(is_release_host_url(QStringLiteral("https://%1.evil.example/S.exe").arg(web)));
    EXPECT_FALSE(is_release_host_url(QStringLiteral("https://evil.example/%1/S.exe").arg(web)));
    EXPECT_FALSE(is_release_host_url(QStringLiteral("https://user@%1/S.exe").arg(web)));
    QString why;
    // A refused address also fills `why`, so the caller has a reason to show.
    EXPECT_FALSE(
        download(QStringLiteral("http://%1/S.exe").arg(web), QStringLiteral("/tmp/never"), 0, {}, {}, {}, &why));
    EXPECT_FALSE(why.isEmpty());
}

TEST(AppReleases, Addresses) {
    EXPECT_EQ(RELEASES_API(), QStringLiteral("https://%1/repos/%2/releases").arg(release_api_host(), release_repo()));
    EXPECT_EQ(RELEASES_PAGE(), QStringLiteral("https://%1/%2/releases/latest").arg(release_web_host(), release_repo()));
    EXPECT_TRUE(INNO_UNINSTALL_KEY().startsWith(QLatin1Char('{')));
    // Inno Setup names its uninstall key after the app's id with "_is1" added, hence the brace
    // before the suffix.
    EXPECT_TRUE(INNO_UNINSTALL_KEY().endsWith(QStringLiteral("}_is1")));
}

TEST(AppInstall, NothingToHandOverOrCleanOutsideAnInstalledWindowsBuild) {
    EXPECT_EQ(installed_exe_path(), QString());
    EXPECT_FALSE(ensure_canonical_install({QStringLiteral("--minimized")}));
    EXPECT_FALSE(apply_update(QStringLiteral("/nonexistent/TolvaneSetup.update.exe")).started());
    cleanup_stray_copies();  // must not throw
}

TEST(AppInstall, AnInstallerThatIsNotSignedIsDeletedAndTheUserToldSo) {
    const QString path = new_update_installer_path();
    ASSERT_FALSE(path.isEmpty());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("MZ not really an installer");
    // Closed first, so the bytes are on disk and no open handle stands in the way of the deletion,
    // which Windows would refuse.
    f.close();
    // Nothing is signed here (no Authenticode outside Windows): the same path as a bad signature.
    const ApplyResult r = apply_update(path);
    EXPECT_EQ(r.outcome, ApplyResult::Outcome::NotSigned);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(r.message().startsWith(QStringLiteral("The downloaded installer does not carry a valid signature (")))
        << r.message().toStdString();
    EXPECT_FALSE(r.message().contains(QStringLiteral("declined")));
    // The declined prompt keeps its own words.
    const ApplyResult declined{ApplyResult::Outcome::Declined, QStringLiteral("5")};
    EXPECT_TRUE(declined.message().contains(QStringLiteral("you may have declined the Windows permission prompt")));
    // Only the installer was deleted; the folder made for it may still be there.
    QDir(QFileInfo(path).path()).removeRecursively();
}

TEST(AppInstall, OnlyTheNewestInstallerDownloadIsKept) {
    QStringList folders;
    for (int i = 0; i < 3; ++i) {
        const QString path = new_update_installer_path();
        ASSERT_FALSE(path.isEmpty());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("MZ");
        // `f` closes at the end of each round, before the next call removes its folder.
        folders << QFileInfo(path).path();
    }
    EXPECT_FALSE(QFileInfo::exists(folders[0]));
    EXPECT_FALSE(QFileInfo::exists(folders[1]));
    EXPECT_TRUE(QFileInfo::exists(folders[2] + QLatin1Char('/') + QLatin1String(UPDATE_INSTALLER_NAME)));
    // A link of that name is not followed into what it points at.
    QTemporaryDir elsewhere;
    QFile keep(elsewhere.filePath(QStringLiteral("keep.txt")));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    // The process id keeps test runs at the same time from using one link name.
    const QString link = QDir::temp().filePath(QStringLiteral("tolvane-update-link%1").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(QFile::link(elsewhere.path(), link));
    // This fourth call does the clearing under test: folders[2] goes, while the file behind the
    // link must stay.
    const QString last = new_update_installer_path();
    EXPECT_TRUE(QFileInfo::exists(keep.fileName()));
    QFile::remove(link);
    EXPECT_FALSE(QFileInfo::exists(folders[2]));
    QDir(QFileInfo(last).path()).removeRecursively();
}
