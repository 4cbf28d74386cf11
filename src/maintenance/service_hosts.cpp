/*
 * Supplies the host names and repository chosen at build time and decides whether an address lies
 * on a release host. The macros are string literals, as QStringLiteral requires.
 */
#include "maintenance/service_hosts.h"

#include <QUrl>

// The build passes the configured values (see the TOLV_*_HOST and TOLV_RELEASE_REPO cache
// variables); a compile outside that build gets the real services.
#ifndef TOLV_PACKAGE_INDEX_HOST
#define TOLV_PACKAGE_INDEX_HOST "pypi.org"
#endif
#ifndef TOLV_RELEASE_API_HOST
#define TOLV_RELEASE_API_HOST "api.github.com"
#endif
#ifndef TOLV_RELEASE_WEB_HOST
#define TOLV_RELEASE_WEB_HOST "github.com"
#endif
#ifndef TOLV_RELEASE_REPO
#define TOLV_RELEASE_REPO "tolvane/tolvane"
#endif

namespace tolv {

QString package_index_host() {
    return QStringLiteral(TOLV_PACKAGE_INDEX_HOST);
}
QString release_api_host() {
    return QStringLiteral(TOLV_RELEASE_API_HOST);
}
QString release_web_host() {
    return QStringLiteral(TOLV_RELEASE_WEB_HOST);
}
QString release_repo() {
    return QStringLiteral(TOLV_RELEASE_REPO);
}

bool is_release_host_url(const QString& url) {
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.scheme() != QStringLiteral("https") || !u.userInfo().isEmpty()) return false;
    const QString authority = u.port() >= 0 ? u.host() + QLatin1Char(':') + QString::number(u.port()) : u.host();
    for (const QString& allowed : {release_web_host(), release_api_host()})
        if (authority.compare(allowed, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace tolv
