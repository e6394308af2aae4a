#!/usr/bin/env node
'use strict';
// Live monitor of the temperature boards: see lib/ and --help.
require('../lib/cli').main(process.argv.slice(2));
