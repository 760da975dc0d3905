/*
 * Judges a service URL by scheme and host alone: https passes with any host, http only when
 * isLoopbackHost() accepts the host.
 */
#include "app/shell/ServiceAddress.h"

#include <QHostAddress>

bool isLoopbackHost(const QString &host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool isAllowedServiceUrl(const QUrl &url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == "https" || (scheme == "http" && isLoopbackHost(url.host()));
}
