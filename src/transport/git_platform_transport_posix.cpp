#include "git_platform_transport.h"

namespace velto {

// The timed stream bounds every connection here.
OwnTransportBounds::OwnTransportBounds(int64_t, int64_t) {}
OwnTransportBounds::~OwnTransportBounds() = default;

bool tls_reads_certificate_files() {
    return true; // OpenSSL
}

} // namespace velto
