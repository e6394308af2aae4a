#!/usr/bin/env node
'use strict';
// Live monitor of the temperature boards: see lib/ and --help.
//
// Node opens its debugger to anyone who may signal the process when it gets
// SIGUSR1, unless the process handles that signal itself: handled here,
// before anything else loads, and for the whole life of the process.
process.on('SIGUSR1', () => {});
require('../lib/cli').main(process.argv.slice(2));
