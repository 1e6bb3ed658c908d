#!/usr/bin/env python3
"""A development account service for Quillstave, on this computer only.

It answers the five calls of the program's account client with the same
request and response bodies as the real service:

  POST   /auth/login            {email, password}
  PATCH  /auth/profile          {name}                  Bearer token
  POST   /auth/change-email     {new_email, password}   Bearer token
  POST   /auth/forgot-password  {email}
  DELETE /auth/account          {password, confirm}     Bearer token

A refusal is an error body {"code": <status>, "message": <text>}; a wrong
password at log-in is 401, a suspended account 403, and an account whose
address is not verified logs in with "email_verified": false.

Accounts live in a JSON file of the service's own (--accounts), passwords as
salted PBKDF2 hashes. Each start makes sure the ready account exists, gives
it (and the two sample accounts beside it) a fresh random password, and
prints the address and that account:

  account-service: listening on http://127.0.0.1:PORT
  account-service: ready account newcomer@example.com password <password>

Sessions live in memory only. The service binds a loopback address and
nothing else, serves TLS with --tls-cert and --tls-key, and stops on the end
of its standard input, on SIGINT or SIGTERM, or (with --stop-with PID) once
that process has ended.

Python 3 standard library only.
"""

import argparse
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time

READY_EMAIL = "newcomer@example.com"
SAMPLE_ACCOUNTS = [
    # email, name, verified, suspended
    (READY_EMAIL, None, True, False),
    ("unverified@example.com", "Not Yet Verified", False, False),
    ("suspended@example.com", "Suspended Sample", True, True),
]
DELETE_CONFIRMATION = "DELETE"
TOKEN_LIFETIME_S = 3600
PBKDF2_ROUNDS = 100_000
MAX_BODY = 64 * 1024


def log(line):
    print(f"account-service: {line}", file=sys.stderr, flush=True)


def hash_password(password, salt=None):
    salt = salt if salt is not None else secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, PBKDF2_ROUNDS)
    return {"salt": salt.hex(), "pbkdf2_sha256": digest.hex()}


def password_matches(account, password):
    stored = account.get("password") or {}
    try:
        salt = bytes.fromhex(stored["salt"])
        expected = bytes.fromhex(stored["pbkdf2_sha256"])
    except (KeyError, TypeError, ValueError):
        return False
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, PBKDF2_ROUNDS)
    return hmac.compare_digest(digest, expected)


class AccountStore:
    """The accounts file, read once and written whole (temporary file, then rename) after each change."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.accounts = []
        self.sessions = {}  # access token -> email
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            self.accounts = list(data.get("accounts", []))

    def save(self):
        folder = os.path.dirname(os.path.abspath(self.path))
        os.makedirs(folder, mode=0o700, exist_ok=True)
        fd, tmp = tempfile.mkstemp(prefix=".accounts.", suffix=".tmp", dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump({"accounts": self.accounts}, f, indent=2)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
        except BaseException:
            os.unlink(tmp)
            raise

    def find(self, email):
        return next((a for a in self.accounts if a.get("email") == email), None)

    def prepare_samples(self, password):
        """The sample accounts exist, each with `password`."""
        for email, name, verified, suspended in SAMPLE_ACCOUNTS:
            account = self.find(email)
            if account is None:
                account = {"email": email, "name": name, "email_verified": verified, "suspended": suspended,
                           "key_uid_hex": None}
                self.accounts.append(account)
            account["password"] = hash_password(password)
        self.save()

    def account_of_token(self, token):
        email = self.sessions.get(token)
        return self.find(email) if email is not None else None


class ApiRefusal(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def require_text(body, *names):
    if not isinstance(body, dict):
        raise ApiRefusal(400, "The request body must be a JSON object")
    values = []
    for name in names:
        value = body.get(name)
        if not isinstance(value, str):
            raise ApiRefusal(400, f"Field '{name}' must be a string")
        values.append(value)
    return values


def login(store, _account, body):
    email, password = require_text(body, "email", "password")
    account = store.find(email)
    if account is None or not password_matches(account, password):
        raise ApiRefusal(401, "Invalid email or password")
    if account.get("suspended"):
        raise ApiRefusal(403, "This account is suspended")
    answer = {
        "access_token": secrets.token_urlsafe(32),
        "refresh_token": secrets.token_urlsafe(32),
        "expires_in": TOKEN_LIFETIME_S,
        "email_verified": bool(account.get("email_verified")),
    }
    # Absent rather than null, as the real service leaves out what it does not know.
    for field in ("key_uid_hex", "name"):
        if account.get(field) is not None:
            answer[field] = account[field]
    if answer["email_verified"]:
        store.sessions[answer["access_token"]] = account["email"]
    return answer


def update_profile(store, account, body):
    (name,) = require_text(body, "name")
    account["name"] = name
    store.save()
    return {"name": name, "email": account["email"]}


def change_email(store, account, body):
    new_email, password = require_text(body, "new_email", "password")
    if not password_matches(account, password):
        raise ApiRefusal(403, "Password is incorrect")
    if "@" not in new_email:
        raise ApiRefusal(400, "That is not an email address")
    if store.find(new_email) is not None:
        raise ApiRefusal(409, "That email address is already in use")
    old = account["email"]
    account["email"] = new_email
    for token, email in store.sessions.items():
        if email == old:
            store.sessions[token] = new_email
    store.save()
    return {"email": new_email}


def forgot_password(store, _account, body):
    (email,) = require_text(body, "email")
    # The same answer whether or not the address has an account.
    if store.find(email) is not None:
        log(f"password reset requested for {email}")
    return {"message": "If that address has an account, a reset link is on its way"}


def delete_account(store, account, body):
    password, confirm = require_text(body, "password", "confirm")
    if not password_matches(account, password):
        raise ApiRefusal(403, "Password is incorrect")
    if confirm != DELETE_CONFIRMATION:
        raise ApiRefusal(400, f"Type {DELETE_CONFIRMATION} to confirm the deletion")
    store.accounts.remove(account)
    for token in [t for t, e in store.sessions.items() if e == account["email"]]:
        del store.sessions[token]
    store.save()
    return {"deleted": True}


# (method, path) -> (handler, whether a session is needed)
ROUTES = {
    ("POST", "/auth/login"): (login, False),
    ("PATCH", "/auth/profile"): (update_profile, True),
    ("POST", "/auth/change-email"): (change_email, True),
    ("POST", "/auth/forgot-password"): (forgot_password, False),
    ("DELETE", "/auth/account"): (delete_account, True),
}


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "QuillstaveDevAccountService/1"
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.handle_call()

    def do_PATCH(self):
        self.handle_call()

    def do_DELETE(self):
        self.handle_call()

    def do_GET(self):
        self.answer(405, {"code": 405, "message": "Method not allowed"})

    def handle_call(self):
        try:
            body = self.read_body()
            route = ROUTES.get((self.command, self.path))
            if route is None:
                raise ApiRefusal(404, f"No such endpoint: {self.command} {self.path}")
            handler, needs_session = route
            store = self.server.store
            with store.lock:
                account = None
                if needs_session:
                    account = store.account_of_token(self.bearer_token())
                    if account is None:
                        raise ApiRefusal(401, "Not logged in or the session has ended")
                result = handler(store, account, body)
            self.answer(200, result)
        except ApiRefusal as refusal:
            self.answer(refusal.status, {"code": refusal.status, "message": refusal.message})

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            raise ApiRefusal(400, "Bad Content-Length")
        if length < 0 or length > MAX_BODY:
            raise ApiRefusal(413, "The request body is too large")
        raw = self.rfile.read(length)
        if self.headers.get_content_type() != "application/json":
            raise ApiRefusal(415, "The request body must be application/json")
        try:
            return json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise ApiRefusal(400, "The request body is not JSON")

    def bearer_token(self):
        value = self.headers.get("Authorization", "")
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def answer(self, status, body):
        data = json.dumps(body, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        # The request line only: no header, no body.
        log(f"{self.address_string()} {fmt % args}")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # an ssl.SSLContext when serving https

    def get_request(self):
        sock, address = self.socket.accept()
        if self.tls is not None:
            # The handshake happens in the connection's own thread, so a client
            # that refuses the certificate or stalls holds up no other.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        log(f"{client_address[0]} connection failed: {sys.exc_info()[1]}")


def loopback_host(text):
    if text == "localhost":
        return "127.0.0.1"
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        raise SystemExit(f"account-service: --host {text!r} is not an address")
    if not address.is_loopback:
        raise SystemExit(f"account-service: --host {text!r} is not a loopback address; this service is local only")
    return text


def default_accounts_path():
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "quillstave", "dev-account-service", "accounts.json")


def watch_stdin(stop):
    # The descriptor itself: a thread blocked inside sys.stdin's buffer would
    # hold its lock while the interpreter shuts down.
    while os.read(sys.stdin.fileno(), 65536):
        pass
    stop("end of input")


def watch_process(pid, stop):
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            stop(f"process {pid} has ended")
            return
        except PermissionError:
            pass
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser(description="Quillstave's development account service (loopback only).")
    parser.add_argument("--accounts", default=default_accounts_path(), help="the accounts file (JSON)")
    parser.add_argument("--host", default="127.0.0.1", help="a loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="the port (0: any free one)")
    parser.add_argument("--tls-cert", help="serve https with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    parser.add_argument("--stop-with", type=int, metavar="PID",
                        help="stop when this process ends, instead of at the end of standard input")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    host = loopback_host(args.host)
    store = AccountStore(args.accounts)
    password = secrets.token_urlsafe(12)
    store.prepare_samples(password)

    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    Server.address_family = family
    server = Server((host, args.port), Handler)
    server.store = store
    scheme = "http"
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.tls = context
        scheme = "https"

    stopping = threading.Event()

    def stop(why):
        if not stopping.is_set():
            stopping.set()
            log(f"stopping: {why}")
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: stop("SIGTERM"))
    signal.signal(signal.SIGINT, lambda *_: stop("SIGINT"))
    if args.stop_with is not None:
        threading.Thread(target=watch_process, args=(args.stop_with, stop), daemon=True).start()
    else:
        threading.Thread(target=watch_stdin, args=(stop,), daemon=True).start()

    shown_host = f"[{host}]" if family == socket.AF_INET6 else host
    print(f"account-service: listening on {scheme}://{shown_host}:{server.server_address[1]}", flush=True)
    print(f"account-service: ready account {READY_EMAIL} password {password}", flush=True)
    print("account-service: also unverified@example.com and suspended@example.com with that password", flush=True)
    server.serve_forever(poll_interval=0.2)
    server.server_close()


if __name__ == "__main__":
    main()
