'use strict';
// The monitor's building blocks, for a program of its own that mounts them
// beside its other work; the calorix-monitor command is a thin layer over them.
const { readBoards } = require('./cli');
const { createState } = require('./state');

module.exports = { readBoards, createState };
