#pragma once

#include <QString>

// The outside services the program keeps itself current from. Hosts and repository are fixed
// when the program is built; a host may carry a port ("127.0.0.1:8443").
namespace tolv {

QString package_index_host();  // the package index (yt-dlp releases)
QString release_api_host();    // the release API of the program's repository
QString release_web_host();    // its web pages and installer downloads
QString release_repo();        // "owner/name"

// True when `url` is an https address on one of the two release hosts (the only places an
// installer is taken from).
bool is_release_host_url(const QString& url);

}  // namespace tolv
