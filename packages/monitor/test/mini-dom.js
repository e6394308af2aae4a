'use strict';
// A small DOM for running the page's script in Node: elements, text nodes
// and fragments, the few selectors the page uses, and every way a browser
// has of turning a string into markup (innerHTML, outerHTML,
// insertAdjacentHTML, Range's createContextualFragment, DOMParser,
// document.write). Those parse for real, so a text that reaches one of them
// makes elements here just as it would in a browser, and a test sees them.

const VOID_TAGS = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
const RAW_TEXT_TAGS = new Set(['script', 'style', 'title', 'textarea']);
const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') return String.fromCodePoint(name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : Number(name.slice(1)));
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

function escapeText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

const TOKEN = /<!--[\s\S]*?-->|<![^>]*>|<\/([a-zA-Z][\w-]*)\s*>|<([a-zA-Z][\w-]*)((?:\s+[^\s=>/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*\/?>|[^<]+|</g;
const ATTRIBUTE = /([^\s=>/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;

// Markup to a list of nodes, as a lenient HTML parser would build them.
function parseMarkup(document, html) {
  const root = document.createDocumentFragment();
  const open = [root];
  const top = () => open[open.length - 1];
  TOKEN.lastIndex = 0;
  let match;
  while ((match = TOKEN.exec(html)) !== null) {
    const [token, closing, tag, attributes] = match;
    if (closing) {
      const at = open.findLastIndex((node) => node.localName === closing.toLowerCase());
      if (at > 0) open.length = at;
    } else if (tag) {
      const element = document.createElement(tag);
      for (const [, name, ...values] of (attributes || '').matchAll(ATTRIBUTE)) {
        element.setAttribute(name, decodeEntities(values.find((value) => value !== undefined) ?? ''));
      }
      top().append(element);
      if (RAW_TEXT_TAGS.has(element.localName)) {
        const end = html.toLowerCase().indexOf(`</${element.localName}`, TOKEN.lastIndex);
        const stop = end === -1 ? html.length : end;
        const raw = html.slice(TOKEN.lastIndex, stop);
        if (raw) element.append(element.localName === 'script' || element.localName === 'style' ? raw : decodeEntities(raw));
        TOKEN.lastIndex = end === -1 ? html.length : html.indexOf('>', end) + 1;
      } else if (!VOID_TAGS.has(element.localName) && !token.endsWith('/>')) {
        open.push(element);
      }
    } else if (!token.startsWith('<!')) {
      top().append(decodeEntities(token));
    }
  }
  return [...root.childNodes];
}

class Node {
  constructor(ownerDocument) {
    this.ownerDocument = ownerDocument;
    this.parentNode = null;
    this.childNodes = [];
  }

  get textContent() {
    return this.childNodes.map((node) => node.textContent).join('');
  }

  set textContent(value) {
    this.replaceChildren();
    const text = value === null || value === undefined ? '' : String(value);
    if (text !== '') this.append(text);
  }

  get children() {
    return this.childNodes.filter((node) => node instanceof Element);
  }

  get firstChild() {
    return this.childNodes[0] ?? null;
  }

  get lastChild() {
    return this.childNodes[this.childNodes.length - 1] ?? null;
  }

  get firstElementChild() {
    return this.children[0] ?? null;
  }

  get lastElementChild() {
    const children = this.children;
    return children[children.length - 1] ?? null;
  }

  // Strings become text nodes; a fragment hands over its children.
  nodesOf(items) {
    const nodes = [];
    for (const item of items) {
      if (item instanceof DocumentFragment) nodes.push(...item.childNodes);
      else if (item instanceof Node) nodes.push(item);
      else nodes.push(new Text(this.ownerDocument, String(item)));
    }
    return nodes;
  }

  insertAt(index, items) {
    const nodes = this.nodesOf(items);
    for (const node of nodes) node.remove();
    for (const node of nodes) node.parentNode = this;
    this.childNodes.splice(Math.min(index, this.childNodes.length), 0, ...nodes);
  }

  append(...items) {
    this.insertAt(this.childNodes.length, items);
  }

  prepend(...items) {
    this.insertAt(0, items);
  }

  appendChild(node) {
    this.append(node);
    return node;
  }

  insertBefore(node, reference) {
    this.insertAt(reference ? this.childNodes.indexOf(reference) : this.childNodes.length, [node]);
    return node;
  }

  removeChild(node) {
    node.remove();
    return node;
  }

  replaceChildren(...items) {
    const nodes = this.nodesOf(items);
    for (const child of [...this.childNodes]) child.remove();
    this.insertAt(0, nodes);
  }

  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.childNodes;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }

  // Every element below this node, in document order.
  *descendants() {
    for (const node of this.childNodes) {
      if (node instanceof Element) {
        yield node;
        yield* node.descendants();
      }
    }
  }

  querySelectorAll(selector) {
    const chains = selector.split(',').map((part) => part.trim().split(/\s+/).map(parseCompound));
    return [...this.descendants()].filter((element) => chains.some((chain) => matchesChain(element, chain, this)));
  }

  querySelector(selector) {
    return this.querySelectorAll(selector)[0] ?? null;
  }

  getElementsByTagName(tag) {
    return this.querySelectorAll(tag);
  }

  addEventListener() {}

  removeEventListener() {}
}

class Text extends Node {
  constructor(ownerDocument, data) {
    super(ownerDocument);
    this.data = data;
  }

  get textContent() {
    return this.data;
  }

  set textContent(value) {
    this.data = String(value);
  }

  get outerHTML() {
    return escapeText(this.data);
  }
}

class DocumentFragment extends Node {}

class Element extends Node {
  constructor(ownerDocument, tag) {
    super(ownerDocument);
    this.localName = tag.toLowerCase();
    this.tagName = this.localName.toUpperCase();
    this.attributes = new Map();
    this.dataset = {};
    this.style = {};
    this.hidden = false;
    const element = this;
    this.classList = {
      contains: (name) => element.classNames().includes(name),
      add: (...names) => element.setClasses([...element.classNames(), ...names.filter((name) => !element.classNames().includes(name))]),
      remove: (...names) => element.setClasses(element.classNames().filter((name) => !names.includes(name))),
      toggle(name, force = !element.classList.contains(name)) {
        if (force) element.classList.add(name);
        else element.classList.remove(name);
        return force;
      },
    };
  }

  classNames() {
    return this.className.split(/\s+/).filter(Boolean);
  }

  setClasses(names) {
    this.className = names.join(' ');
  }

  get className() {
    return this.getAttribute('class') ?? '';
  }

  set className(value) {
    this.setAttribute('class', String(value));
  }

  get id() {
    return this.getAttribute('id') ?? '';
  }

  set id(value) {
    this.setAttribute('id', String(value));
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  setAttribute(name, value) {
    this.attributes.set(name.toLowerCase(), String(value));
    if (name.toLowerCase() === 'hidden') this.hidden = true;
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  removeAttribute(name) {
    this.attributes.delete(name);
  }

  get clientWidth() {
    return 800;
  }

  get innerHTML() {
    return this.childNodes.map((node) => node.outerHTML).join('');
  }

  set innerHTML(html) {
    this.replaceChildren(...parseMarkup(this.ownerDocument, String(html)));
  }

  get outerHTML() {
    const attributes = [...this.attributes].map(([name, value]) => ` ${name}="${value.replace(/"/g, '&quot;')}"`).join('');
    return `<${this.localName}${attributes}>${VOID_TAGS.has(this.localName) ? '' : `${this.innerHTML}</${this.localName}>`}`;
  }

  set outerHTML(html) {
    const parent = this.parentNode;
    if (!parent) return;
    parent.insertAt(parent.childNodes.indexOf(this), parseMarkup(this.ownerDocument, String(html)));
    this.remove();
  }

  insertAdjacentHTML(position, html) {
    const nodes = parseMarkup(this.ownerDocument, String(html));
    const where = position.toLowerCase();
    if (where === 'afterbegin') this.insertAt(0, nodes);
    else if (where === 'beforeend') this.insertAt(this.childNodes.length, nodes);
    else if (this.parentNode) {
      const at = this.parentNode.childNodes.indexOf(this);
      this.parentNode.insertAt(where === 'beforebegin' ? at : at + 1, nodes);
    }
  }

  insertAdjacentText(position, text) {
    this.insertAdjacentHTML(position, escapeText(String(text)));
  }
}

// tag#id.class[attribute="value"], each part optional.
function parseCompound(text) {
  const compound = { tag: null, id: null, classes: [], attributes: [] };
  for (const [part] of text.matchAll(/[#.]?[\w-]+|\[[^\]]*\]/g)) {
    if (part[0] === '#') compound.id = part.slice(1);
    else if (part[0] === '.') compound.classes.push(part.slice(1));
    else if (part[0] === '[') {
      const [, name, value] = /^\[([\w-]+)(?:="?([^"]*)"?)?\]$/.exec(part);
      compound.attributes.push([name, value]);
    } else compound.tag = part.toLowerCase();
  }
  return compound;
}

function attributeOf(element, name) {
  if (name.startsWith('data-')) {
    const key = name.slice(5).replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
    return key in element.dataset ? String(element.dataset[key]) : null;
  }
  return element.getAttribute(name);
}

function matchesCompound(element, compound) {
  if (compound.tag && element.localName !== compound.tag) return false;
  if (compound.id && element.id !== compound.id) return false;
  if (!compound.classes.every((name) => element.classList.contains(name))) return false;
  return compound.attributes.every(([name, value]) => {
    const actual = attributeOf(element, name);
    return value === undefined ? actual !== null : actual === value;
  });
}

// Descendant combinators only: the last compound matches the element, the
// others some ancestors of it in order, below the root searched from.
function matchesChain(element, chain, root) {
  if (!matchesCompound(element, chain[chain.length - 1])) return false;
  let at = chain.length - 2;
  for (let node = element.parentNode; at >= 0 && node && node !== root; node = node.parentNode) {
    if (node instanceof Element && matchesCompound(node, chain[at])) at--;
  }
  return at < 0;
}

class Document extends Node {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.title = '';
  }

  createElement(tag) {
    return new Element(this, tag);
  }

  createTextNode(text) {
    return new Text(this, String(text));
  }

  createDocumentFragment() {
    return new DocumentFragment(this);
  }

  createRange() {
    const document = this;
    return {
      selectNode() {},
      selectNodeContents() {},
      setStart() {},
      setEnd() {},
      createContextualFragment(html) {
        const fragment = document.createDocumentFragment();
        fragment.append(...parseMarkup(document, String(html)));
        return fragment;
      },
    };
  }

  get documentElement() {
    return this.children[0] ?? null;
  }

  get body() {
    return this.querySelector('body');
  }

  get head() {
    return this.querySelector('head');
  }

  getElementById(id) {
    return [...this.descendants()].find((element) => element.id === id) ?? null;
  }

  write(...html) {
    (this.body || this).append(...parseMarkup(this, html.join('')));
  }
}

class DOMParser {
  parseFromString(html) {
    return createDocument(html);
  }
}

function createDocument(html) {
  const document = new Document();
  document.append(...parseMarkup(document, html));
  const title = document.querySelector('title');
  if (title) document.title = title.textContent;
  return document;
}

module.exports = { createDocument, parseMarkup, Node, Element, Text, DocumentFragment, DOMParser };
