// Real servers on 127.0.0.1 for integration tests: git daemon, smart HTTP
// (lighttpd + git http-backend, optionally TLS), sshd, and a proxy that cuts
// transfers short. Every server lives in its own temporary folder, listens on
// a free loopback port and is stopped by its destructor.
#pragma once

#include "cutting_proxy.h"
#include "git_daemon.h"
#include "http_git_server.h"
#include "isolated_home.h"
#include "loopback.h"
#include "process.h"
#include "server_process.h"
#include "ssh_git_server.h"
#include "temp_files.h"
#include "tools.h"
