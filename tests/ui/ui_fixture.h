#pragma once

// A download manager on a private database and settings file, seeded with jobs, for the
// user-interface tests. Downloads never start: the scheduler's worker program is /bin/false,
// so a job launched by mistake fails at once instead of reaching the network.

#include <memory>

#include <QDir>
#include <QTemporaryDir>

#include "core/config.h"
#include "core/database.h"
#include "core/job.h"
#include "engines/isolation/children.h"
#include "manager/manager.h"

namespace tolv::uitest {

struct UiFixture {
    QTemporaryDir dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<Database> db;
    std::unique_ptr<DownloadManager> manager;

    UiFixture() {
        set_worker_executable_for_tests(QStringLiteral("/bin/false"));
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.json")));
        // The browser bridge binds fixed ports; the window tests leave it off (tests/integration
        // covers it, one test at a time).
        settings->update(SettingsChanges()
                             .set<Key::auto_resume_on_start>(false)
                             .set<Key::integration_enabled>(false)
                             .set<Key::auto_check_updates>(false)  // no release check reaches the real service
                             .set<Key::download_dir>(dir.filePath(QStringLiteral("dl"))));
        QDir().mkpath(dir.filePath(QStringLiteral("dl")));
        db = std::make_unique<Database>(dir.filePath(QStringLiteral("downloads.db")));
    }

    QString marker() const { return dir.filePath(QStringLiteral(".running")); }

    // Stores a job before the manager starts; gives its id.
    qint64 seed(const QString& filename, Status status = Status::PAUSED,
                const QString& category = QStringLiteral("other"), const QString& url = QString()) {
        Job j;
        j.url = url.isEmpty() ? QStringLiteral("https://files.example.com/") + filename : url;
        if (!filename.isEmpty()) j.filename = filename;
        j.status = status;
        j.category = category;
        j.output_path = dir.filePath(QStringLiteral("dl"));
        return db->insert(j);
    }

    DownloadManager& start() {
        manager = std::make_unique<DownloadManager>(*db, *settings, marker());
        return *manager;
    }

    // Puts a loaded job into a state the loader would not keep (downloading, queued, ...), with
    // `fields` by column name (lists and maps as values, the way they are stored as JSON).
    void set(qint64 id, Status status, const QVariantMap& fields = {}) {
        manager->_set_status(id, status, {}, [&fields](Job& j) {
            for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
                const JobColumn* column = job_column(it.key());
                if (!column) continue;
                QVariant v = it.value();
                if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QVariantMap)
                    v = QString::fromStdString(variant_to_json(v).dump());
                column->from_value(j, v);
            }
        });
    }
    void set(qint64 id, const QString& status, const QVariantMap& fields = {}) {
        set(id, status_from_text(status).value(), fields);
    }
};

}  // namespace tolv::uitest
