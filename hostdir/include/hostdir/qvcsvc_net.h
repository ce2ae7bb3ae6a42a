// The host directory's network side: socket transport with time-outs, the
// bootstrap HTTP exchange, its text utilities and the refresh worker.
// Every name here is exported by libhostdir under its plain C name.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <hostdir/qvcsvc.h>

#ifdef __cplusplus
extern "C" {
#endif

// Transport. Time-outs and poll intervals are milliseconds of
// qvcsvc_get_time_ms; `abort_flag` may be null, a non-zero value set by
// another thread tells the call to give up.
// qvcsvc_net_tcp_connect_steps counts the name lookup against its time-out:
// a lookup still unanswered then is abandoned (-3), or ended by the abort
// flag (-2). The lookup runs on a helper thread for that; when no thread
// can be created (the process is out of threads or memory) the caller
// resolves the name itself, and then the lookup takes as long as the
// resolver does, whatever the time-out and the abort flag (an address
// given as a.b.c.d needs no lookup). Send and receive add MSG_DONTWAIT to the caller's flags, so on
// a blocking socket too each call moves only what is ready and the time-out
// holds.
int32_t qvcsvc_net_get_status(void);
int32_t qvcsvc_net_get_saddr(const char* host, uint32_t* addr);
int32_t qvcsvc_net_sk_set_timeout(int sk, int send_ms, int recv_ms);
int32_t qvcsvc_net_tcp_connect_step1(int sk, const struct sockaddr* addr, int addr_len);
int32_t qvcsvc_net_tcp_connect_step2(int sk, uint32_t timeout_ms, const int* abort_flag,
                                     uint32_t poll_ms);
int32_t qvcsvc_net_tcp_connect_steps(const char* host, int port, uint32_t timeout_ms,
                                     const int* abort_flag, uint32_t poll_ms);
int32_t qvcsvc_net_tcp_send_to(int sk, const void* data, int len, int flags,
                               uint32_t timeout_ms, const int* abort_flag, uint32_t poll_ms);
int32_t qvcsvc_net_tcp_recv_to(int sk, void* buf, int len, int flags, uint32_t timeout_ms,
                               const int* abort_flag, uint32_t poll_ms);

// Bootstrap exchange: GET /baseurls on port 80 of the entry's host. On a
// result above 0 `*body` is a malloc'ed, zero-terminated buffer the caller
// frees.
int32_t qvcsvc_http_download(const HostEntry* host, char** body);

// Text utilities.
int32_t qvcsvc_str_to_hex(const char* text, unsigned char* out);
char* qvcsvc_str_gets(char* line, int size, const char** cursor);
char* qvcsvc_str_trim_left(char* text);
char* qvcsvc_str_trim_right(char* text);
char* qvcsvc_str_trim(char* text);
int32_t qvcsvc_str_split(char* text, int sep, char** left, char** right);

// Refresh worker.
void* qvcsvc_thread(void* arg);
int32_t qvcsvc_download(void);

#ifdef __cplusplus
}
#endif
