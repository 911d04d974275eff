// Who am I: the person types their account; the page finds the user and
// remembers them in this browser. There is no password.
import { get, query } from './api.js';
import { h, clear, showProblem, showNotice, busy } from './dom.js';
import { t } from './i18n.js';

const KEY = 'kavreno.user';

export function displayName(u) {
  return [u.user_prefix, u.user_name, u.user_suffix].filter((p) => p).join(' ');
}

export class Identity {
  constructor(container, messages, placeholder) {
    this.container = container;
    this.messages = messages;
    this.placeholder = placeholder;
    this.listeners = [];
    this.editing = false;
    this.draft = '';
    try {
      this.user = JSON.parse(localStorage.getItem(KEY) || 'null');
    } catch {
      this.user = null;
    }
    this.render();
  }

  // Calls listener with the new user after every change; returns a function
  // that stops the calls.
  onChange(listener) {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  set(user) {
    this.user = user;
    if (user) localStorage.setItem(KEY, JSON.stringify(user));
    else localStorage.removeItem(KEY);
    this.editing = false;
    this.render();
    for (const listener of this.listeners) listener(user);
  }

  // Checks that the remembered user still exists and is in use.
  async verify() {
    if (!this.user) return;
    const asked = this.user.user_id;
    try {
      const answer = await get(`/v0/users${query({ user_id: asked })}`);
      // Someone else signed in, or the person signed out, meanwhile.
      if (!this.user || this.user.user_id !== asked) return;
      const found = answer.data && answer.data.users && answer.data.users[0];
      if (found) this.set(found);
      else {
        const account = this.user.user_account;
        this.set(null);
        this.draft = account;
        this.render();
        showNotice(this.messages, t('who.gone', { account }), 'warning');
      }
    } catch (error) {
      // Keep the remembered user when the server cannot answer now.
      showProblem(this.messages, error, t('who.checkFailed'));
    }
  }

  render() {
    const hadFocus = this.container.contains(document.activeElement);
    clear(this.container);
    if (this.user && !this.editing) {
      const change = h('button', { type: 'button', class: 'link', 'aria-label': t('who.changeLong', { name: displayName(this.user) }),
        onclick: () => { this.editing = true; this.render(); document.getElementById('account').focus(); } },
      t('who.change'));
      this.container.append(
        h('span', { class: 'me', 'data-testid': 'me' }, h('span', { 'aria-hidden': 'true' }, '👤 '), displayName(this.user),
          h('small', {}, ` (${this.user.user_account})`)),
        change,
      );
      if (hadFocus) change.focus();
      return;
    }
    const input = h('input', {
      id: 'account', name: 'account', autocomplete: 'username', required: true,
      placeholder: this.placeholder || t('who.placeholder'), 'aria-label': t('who.account'), value: this.draft,
      oninput: () => { this.draft = input.value; },
    });
    const submit = h('button', { type: 'submit' }, t('who.signIn'));
    const form = h('form', { class: 'signin', onsubmit: (e) => { e.preventDefault(); busy(submit, () => this.find(input.value)); } },
      h('label', { for: 'account' }, t('who.label')), input, submit,
      this.user ? h('button', { type: 'button', class: 'link', onclick: () => { this.editing = false; this.render(); } }, t('cancel')) : null,
      this.user ? h('button', { type: 'button', class: 'link', onclick: () => this.set(null) }, t('who.signOut')) : null,
    );
    this.container.append(form);
  }

  async find(account) {
    const text = account.trim();
    if (!text) return;
    try {
      const answer = await get(`/v0/users${query({ user_account: text })}`);
      const found = answer.data && answer.data.users && answer.data.users[0];
      if (!found) {
        showNotice(this.messages, t('who.notFound', { account: text }), 'warning');
        // The text stays, selected, so that typing again replaces it.
        const input = this.container.querySelector('#account');
        if (input) {
          input.setAttribute('aria-invalid', 'true');
          input.focus();
          input.select();
        }
        return;
      }
      clear(this.messages);
      this.draft = '';
      this.set(found);
    } catch (error) {
      showProblem(this.messages, error, t('who.failed'));
    }
  }
}
