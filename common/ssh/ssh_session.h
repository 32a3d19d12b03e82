#pragma once
// Turning a connected socket into an authenticated SSH-2 session: method preferences, the host
// key check against the pinned fingerprint (MD5 or SHA-256), and keyboard-interactive login (the
// user's flicker challenge for the management session, a one-time password for separate tunnels).
//
// Sessions run in libssh2's non-blocking mode; every call that would block waits on the socket
// with sshhandler_poll, so a stop request ends the wait at once and a silent peer cannot hold
// a thread for ever (SSHHANDLER_SSH_IDLE_LIMIT_MS).
#include "common/sshhandler.h"

#include "common/net/socket_wait.h"

#include <functional>

// Management session and channel (owned by the management thread; none while absent).
extern LIBSSH2_SESSION *sshhandler_mgt_session;
extern LIBSSH2_CHANNEL *sshhandler_mgt_channel;
// Shared by the authentication, service list and one-time-password timers (one at a time).
extern sshhandler_thread_struct sshhandler_timer_thread;
// Set when the user quits during the challenge or does not answer in time; ends the loop.
extern std::atomic<bool> sshhandler_quit;

// How long one protocol step may wait for the peer without any progress.
inline constexpr int SSHHANDLER_SSH_IDLE_LIMIT_MS = 60000;
// Returned by sshhandler_ssh_wait when the thread was asked to stop.
inline constexpr int SSHHANDLER_SSH_CANCELLED = -1000;

// Repeats call() while it answers LIBSSH2_ERROR_EAGAIN, waiting on fd in the directions the
// session is blocked in, at most idle_ms per wait. Returns call()'s last result, or
// LIBSSH2_ERROR_TIMEOUT / SSHHANDLER_SSH_CANCELLED.
int sshhandler_ssh_wait(LIBSSH2_SESSION *session, int fd, int idle_ms, const std::function<int()> &call);
// The same with one deadline for the whole step, however the peer's bytes trickle in. The deadline
// is read again before every wait, so whoever holds it may move it (a login's answer from the user).
int sshhandler_ssh_wait_until(LIBSSH2_SESSION *session, int fd, const sshhandler_deadline &deadline,
                              const std::function<int()> &call);

// Creates a session on the socket, stores it at *session at once, sets the preferences and runs
// the handshake. The session is left non-blocking and its socket registered for the channel
// functions. Banner and key exchange together last at most limit_ms. 0, or -1 with the last error
// set (200).
int sshhandler_ssh_init_session(LIBSSH2_SESSION **session, int fd, int limit_ms = SSHHANDLER_SSH_IDLE_LIMIT_MS);

// 0 when the gateway's host key matches the start data's hostkey_hash, -1 otherwise (also when
// none is configured): an "SHA256:..." pin equals the key's SHA-256 text, any other pin has the
// key's MD5 fingerprint as its first 47 characters (sshhandler_hostkey_pin_matches).
int sshhandler_ssh_check_fingerprint(LIBSSH2_SESSION *session);
// What the caller reports with 203 when the check fails.
inline constexpr const char *SSHHANDLER_HOSTKEY_MISMATCH_TEXT =
    "public key saved in client and the one saved in server does not match";

// Logs the user in on the management session; 0, or -1 after the reason was sent. Each step waits
// for the gateway at most auth_timeout seconds (the time the user takes to answer not counted).
// A quit sends nothing; a refusal 250, 251 or 253; a silent gateway 256; a lost connection 200
// (sshhandler_ssh_report_step_failure). auth_type "pwd" or "key" ends the process with status 666.
int sshhandler_ssh_mgt_authenticate(LIBSSH2_SESSION *session);
// Reports a failed step of the management session's start (a login step, the opening of the
// management channel): nothing after a quit, 256 when the gateway stopped answering (once per run,
// see sshhandler_claim_login_timeout), 200 when the connection was lost or broken, and the step's
// own refusal (code and text) otherwise. step names the step in the text of a lost connection.
void sshhandler_ssh_report_step_failure(LIBSSH2_SESSION *session, const char *step, int rc, uint32_t refusal_code,
                                        const char *refusal_text);
// True for the first caller of a run: the authentication timer and a login step that ran out of
// time both report 256, and the user sees it once. sshhandler_reset_login_timeout starts a run.
bool sshhandler_claim_login_timeout();
void sshhandler_reset_login_timeout();
// Logs a separate tunnel's own session in with its one-time password; 0 or -1.
int sshhandler_ssh_tun_authenticate(sshhandler_tunnel *tunnel);

void sshhandler_ssh_mgt_authenticate_kbdcallback(const char *name, int name_len, const char *instruction,
                                                 int instruction_len, int num_prompts,
                                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract);
void sshhandler_ssh_tun_authenticate_kbdcallback(const char *name, int name_len, const char *instruction,
                                                 int instruction_len, int num_prompts,
                                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract);

// The flicker code of a prompt "label:CODE<CR/LF>[<CR/LF>]Kormila Response:..." (malloc; release
// with free), or none when the prompt carries no valid code. The code may be empty.
char *sshhandler_extract_flicker(const char *prompt, size_t length);

void sshhandler_ssh_trace(LIBSSH2_SESSION *session, void *context, const char *message, size_t length);

// Disconnects (reason 11; description may be none; no disconnect when disconnect is false) and
// frees a session with its channels, bounded in time even when the peer stops reading; forgets
// its socket registration. The socket stays open.
void sshhandler_ssh_release_session(LIBSSH2_SESSION *session, int fd, const char *description, bool disconnect = true);
