// Small DOM helpers. Every text from data goes in through textContent, never as markup.

export function byId(id) {
  return document.getElementById(id);
}

// el('div', { class: 'a b', id: 'x', title: 't', hidden: true }, child, 'text', ...)
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  append(node, ...children);
  return node;
}

export function append(parent, ...children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

export function icon(classes) {
  return el('i', { class: classes, 'aria-hidden': 'true' });
}

export function setText(idOrNode, text) {
  const node = typeof idOrNode === 'string' ? byId(idOrNode) : idOrNode;
  if (node) node.textContent = text === null || text === undefined ? '' : String(text);
}

export function setTitle(node, title) {
  if (!node) return;
  if (title) node.setAttribute('title', title);
  else node.removeAttribute('title');
}

// Enter and Space on an element with role button act as a click.
export function onActivate(node, handler) {
  node.addEventListener('click', handler);
  node.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      handler(e);
    }
  });
}
