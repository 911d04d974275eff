// The registry password, when the server has one: a write answered 401 asks
// for it once per browser session in a small dialog, keeps it in
// sessionStorage, and sends it as HTTP Basic on every later write. A wrong
// password is said so in the dialog.
import { setWriteAuth } from './api.js';
import { lang } from './i18n.js';

const KEY = 'kavreno.registryPassword';

const TEXTS = {
  en: {
    title: 'Registry password',
    intro: 'Changes to the registry need the password that the person who runs this server has set.',
    label: 'Password',
    wrong: 'The password is wrong. Try again.',
    ok: 'OK',
    cancel: 'Cancel',
    open: 'No registry password is set: anyone who can open these pages can change the users, tables, items, boards, co-hosts, special days and settings.',
    howTo: 'To set one, whoever runs the server presses "🔑 Password" in the Kavreno window, or runs this on the server and then restarts Kavreno:',
    commands: 'kavreno --set-registry-password\nsudo -u kavreno kavreno --settings /etc/kavreno/kavreno.ini --set-registry-password   (installed package)',
  },
  ja: {
    title: '登録パスワード',
    intro: '登録内容の変更には、このサーバーの管理者が設定したパスワードが必要です。',
    label: 'パスワード',
    wrong: 'パスワードが違います。もう一度入力してください。',
    ok: 'OK',
    cancel: 'キャンセル',
    open: '登録パスワードが設定されていません。これらのページを開ける人はだれでも、利用者・予約表・アイテム・ボード・連携サーバー・特別な日・設定を変更できます。',
    howTo: '設定するには、サーバーの管理者が Kavreno のウィンドウで「🔑 Password」を押すか、サーバーで次のコマンドを実行してから Kavreno を再起動します:',
    commands: 'kavreno --set-registry-password\nsudo -u kavreno kavreno --settings /etc/kavreno/kavreno.ini --set-registry-password   （パッケージでインストールした場合）',
  },
};
const text = (key) => (TEXTS[lang()] || TEXTS.en)[key];

function stored() {
  try {
    return sessionStorage.getItem(KEY);
  } catch {
    return null;
  }
}

function store(password) {
  try {
    if (password === null) sessionStorage.removeItem(KEY);
    else sessionStorage.setItem(KEY, password);
  } catch {
    // storage blocked: the password then lasts only for this request
  }
}

// "Basic" credentials of the password (no user name), UTF-8 encoded.
function basic(password) {
  const bytes = new TextEncoder().encode(`:${password}`);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return `Basic ${btoa(binary)}`;
}

let dialog = null;
let pending = null;

function buildDialog() {
  const d = document.createElement('dialog');
  d.className = 'dialog registry-auth';
  d.setAttribute('aria-labelledby', 'registry-auth-title');
  d.innerHTML = `
    <form method="dialog">
      <h3 id="registry-auth-title"></h3>
      <p class="registry-auth-intro"></p>
      <p class="alert alert-error registry-auth-wrong" role="alert" hidden></p>
      <label><span></span> <input type="password" name="password" autocomplete="current-password" required></label>
      <div class="buttons">
        <button type="submit" value="ok"></button>
        <button type="button" value="cancel"></button>
      </div>
    </form>`;
  d.querySelector('h3').textContent = text('title');
  d.querySelector('.registry-auth-intro').textContent = text('intro');
  d.querySelector('label span').textContent = text('label');
  d.querySelector('button[value=ok]').textContent = text('ok');
  const cancel = d.querySelector('button[value=cancel]');
  cancel.textContent = text('cancel');
  cancel.addEventListener('click', () => d.close('cancel'));
  document.body.append(d);
  return d;
}

// Shows the dialog; resolves to the password entered, or null when cancelled.
function askPassword(wasWrong) {
  dialog ??= buildDialog();
  const wrong = dialog.querySelector('.registry-auth-wrong');
  wrong.hidden = !wasWrong;
  wrong.style.display = wasWrong ? '' : 'none';
  wrong.textContent = wasWrong ? text('wrong') : '';
  const input = dialog.querySelector('input');
  input.value = '';
  if (wasWrong) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
  return new Promise((resolve) => {
    dialog.addEventListener(
      'close',
      () => resolve(dialog.returnValue === 'ok' && input.value !== '' ? input.value : null),
      { once: true },
    );
    dialog.returnValue = '';
    dialog.showModal();
    input.focus();
  });
}

export function installRegistryAuth() {
  setWriteAuth({
    header() {
      const password = stored();
      return password === null ? '' : basic(password);
    },
    // After a 401: whether a new password was entered (then the write is
    // sent again). sent: the write carried a password, so it was wrong.
    // Writes refused at the same time share one dialog.
    ask(sent) {
      pending ??= (async () => {
        store(null);
        const password = await askPassword(sent);
        if (password === null) return false;
        store(password);
        return true;
      })().finally(() => {
        pending = null;
      });
      return pending;
    },
  });
}

// Whether the server asks for a registry password: a write that cannot
// succeed (a configuration PUT without its list) is answered 401 before it
// is read when a password is set, and 400 when none is (nothing changes
// either way, and a write without credentials costs no password check).
// Resolves to true, false, or null when the answer says neither.
export async function registryHasPassword() {
  try {
    const response = await fetch('/v0/configuration', {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{}', credentials: 'omit', cache: 'no-store',
    });
    if (response.status === 401) return true;
    if (response.status === 400) return false;
  } catch {
    // unreachable: the page says so elsewhere
  }
  return null;
}

// The notice shown while the registry is open to everyone: what that means
// and the exact way to set a password. An empty element otherwise.
export async function protectionNotice() {
  const box = document.createElement('div');
  box.className = 'registry-protection';
  if ((await registryHasPassword()) !== false) return box;
  box.className = 'registry-protection alert alert-warning';
  box.setAttribute('role', 'note');
  const open = document.createElement('p');
  open.className = 'registry-open';
  open.textContent = text('open');
  const how = document.createElement('p');
  how.textContent = text('howTo');
  const commands = document.createElement('pre');
  commands.textContent = text('commands');
  box.append(open, how, commands);
  return box;
}
