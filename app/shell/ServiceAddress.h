// Which addresses the shell's network services talk to: https only, plain
// http only to the loopback host (a local test or development server).
#pragma once

#include <QUrl>

bool isLoopbackHost(const QString &host);
bool isAllowedServiceUrl(const QUrl &url);
