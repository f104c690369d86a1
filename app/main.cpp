// SPDX-License-Identifier: GPL-3.0-or-later
#include <memory>

#include "app/Entry.h"
#include "app/WebServerSeam.h"
#include "web/server/HttpServer.h"
#include "web/server/IpWhitelist.h"

int main() {
    setWebServerFactory([] { return std::make_unique<web::HttpServer>(); });
    setAllowedAddressesCheck(web::whitelistTextFault);
    return runEntry();
}
