// Where libgit2 carries a connection with its own means, not the timed
// stream, and so each platform differs (git_platform_transport_posix.cpp,
// git_platform_transport_windows.cpp). On Linux every connection goes
// through the timed stream and OpenSSL. On Windows libgit2 speaks http(s)
// through WinHTTP, which never uses the stream and trusts the Windows
// certificate store alone. Main thread, within one network call.
#pragma once

#include "git_compat.h"

#include <cstdint>

namespace velto {

// While it lives, libgit2's own time-outs carry what they can of the
// call's bounds (on Windows: no wait of libssh2 outlasts velto.readTimeout,
// a second bound beside the watchdog); the ones set before come back
// after. Nothing on Linux.
class OwnTransportBounds {
public:
    OwnTransportBounds(int64_t connect_timeout_s, int64_t read_timeout_s);
    ~OwnTransportBounds();
    OwnTransportBounds(const OwnTransportBounds&) = delete;
    OwnTransportBounds& operator=(const OwnTransportBounds&) = delete;

private:
    ServerTimeouts previous_;
    bool set_ = false;
};

// libgit2's TLS takes certificate authorities from files and folders
// (http.sslCAInfo, http.sslCAPath, GIT_SSL_CAINFO, GIT_SSL_CAPATH).
bool tls_reads_certificate_files();

} // namespace velto
