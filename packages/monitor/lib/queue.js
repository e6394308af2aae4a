'use strict';
// A first-in first-out queue whose push and shift cost O(1) (amortised):
// items sit in an array from `head` on, and the consumed front is cut off
// only once it is more than half the array, so each item is copied at most
// once more however long the queue lives.

const COMPACT_MIN = 1024;

function createQueue() {
  let items = [];
  let head = 0;

  function compact() {
    if (head >= COMPACT_MIN && head * 2 >= items.length) {
      items = items.slice(head);
      head = 0;
    }
  }

  return {
    push(item) {
      items.push(item);
    },
    shift() {
      if (head >= items.length) return undefined;
      const item = items[head];
      items[head++] = undefined;
      compact();
      return item;
    },
    // Drops the `count` oldest items.
    drop(count) {
      const n = Math.min(count, items.length - head);
      for (let i = 0; i < n; i++) items[head + i] = undefined;
      head += n;
      if (head === items.length) {
        items = [];
        head = 0;
      } else compact();
      return n;
    },
    at(index) {
      return items[head + index];
    },
    get length() {
      return items.length - head;
    },
    // The storage in use, held items and consumed slots not yet cut off.
    get capacity() {
      return items.length;
    },
  };
}

module.exports = { createQueue };
