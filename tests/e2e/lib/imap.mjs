// A small IMAP client for preparing and checking the test kit's mailboxes
// from an end-to-end test: sign-in, APPEND, UID SEARCH, UID STORE/EXPUNGE.
// Talks only to the kit (its CA, its loopback host names).
import { readFileSync } from 'node:fs';
import { connect } from 'node:tls';

/** The kit's env file (MAILENV_ENV, set by tests/servers/testns.sh) as an object. */
export function readKitEnv(file = process.env.MAILENV_ENV) {
  if (!file) throw new Error('MAILENV_ENV is not set: run the test inside tests/servers/testns.sh (scripts/test does)');
  const env = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line);
    if (!m) continue;
    env[m[1]] = m[2].startsWith("'") && m[2].endsWith("'") ? m[2].slice(1, -1) : m[2];
  }
  return env;
}

function quoted(text) {
  if (/[\r\n\0]/.test(text)) throw new Error('IMAP: text with a line break cannot be quoted');
  return `"${text.replace(/[\\"]/g, (c) => `\\${c}`)}"`;
}

export class ImapClient {
  static async open({ host, port, ca, user, password }) {
    const socket = connect({ host, port, ca, servername: host });
    const client = new ImapClient(socket);
    await client.greeting;
    await client.run(`LOGIN ${quoted(user)} ${quoted(password)}`);
    return client;
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = '';
    this.tag = 0;
    this.waiting = null;
    this.lines = [];
    this.greeting = new Promise((resolve, reject) => {
      this.waiting = { tag: '*', resolve, reject };
    });
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => this.onData(chunk));
    socket.on('error', (error) => this.waiting?.reject(error));
    socket.on('close', () => this.waiting?.reject(new Error('IMAP: connection closed')));
  }

  onData(chunk) {
    this.buffer += chunk;
    let end;
    while ((end = this.buffer.indexOf('\r\n')) >= 0) {
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      const waiting = this.waiting;
      if (!waiting) continue;
      if (waiting.tag === '*' && line.startsWith('* OK')) {
        this.waiting = null;
        waiting.resolve();
      } else if (line.startsWith(`${waiting.tag} `)) {
        this.waiting = null;
        const lines = this.lines;
        this.lines = [];
        if (/^\S+ OK/.test(line)) waiting.resolve(lines);
        else waiting.reject(new Error(`IMAP: ${line}`));
      } else {
        this.lines.push(line);
      }
    }
  }

  /** Sends one command (a literal, when given, goes as a non-synchronising literal). */
  run(command, literal) {
    const tag = `e${++this.tag}`;
    const done = new Promise((resolve, reject) => {
      this.waiting = { tag, resolve, reject };
    });
    if (literal === undefined) {
      this.socket.write(`${tag} ${command}\r\n`);
    } else {
      const bytes = Buffer.from(literal, 'utf8');
      this.socket.write(`${tag} ${command} {${bytes.length}+}\r\n`);
      this.socket.write(bytes);
      this.socket.write('\r\n');
    }
    return done;
  }

  async append(mailbox, message) {
    const lines = await this.run(`APPEND ${quoted(mailbox)}`, message.replace(/\r?\n/g, '\r\n'));
    void lines;
  }

  /** UIDs answering a search key in the selected mailbox, ascending. */
  async uidSearch(key) {
    const lines = await this.run(`UID SEARCH ${key}`);
    const found = [];
    for (const line of lines) {
      if (!line.startsWith('* SEARCH')) continue;
      for (const item of line.slice(8).trim().split(/\s+/)) if (item) found.push(Number(item));
    }
    return found.sort((a, b) => a - b);
  }

  /** Deletes the messages of `mailbox` that match a search key (the kit's mailboxes are shared by the tests). */
  async removeMatching(mailbox, key) {
    await this.run(`SELECT ${quoted(mailbox)}`);
    const uids = await this.uidSearch(key);
    if (uids.length === 0) return;
    await this.run(`UID STORE ${uids.join(',')} +FLAGS.SILENT (\\Deleted)`);
    await this.run(`UID EXPUNGE ${uids.join(',')}`);
  }

  async close() {
    try {
      await this.run('LOGOUT');
    } catch {
      // the server closes the connection after BYE
    }
    this.socket.destroy();
  }
}

/** A signed-in client of the kit's IMAP server for one of its users. */
export function openKitImap(kit, user, password) {
  return ImapClient.open({
    host: kit.MAILENV_IMAP_HOST,
    port: Number(kit.MAILENV_IMAPS_PORT),
    ca: readFileSync(kit.MAILENV_CA),
    user,
    password,
  });
}

/** The kit's first user as an account configuration of the app (IMAP and SMTP over TLS). */
export function kitAccountSetup(kit, source = 'e2e') {
  const user = kit.MAILENV_USER;
  return {
    email: user,
    provider: 'Example Test Mail',
    source,
    incoming: [
      { protocol: 'imap', hostname: kit.MAILENV_IMAP_HOST, port: Number(kit.MAILENV_IMAPS_PORT), username: user, authentication: 'password' },
    ],
    outgoing: { protocol: 'smtp', hostname: kit.MAILENV_SMTP_HOST, port: Number(kit.MAILENV_SUBMISSIONS_PORT), username: user, authentication: 'password' },
  };
}

