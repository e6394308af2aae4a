'use strict';
// What the monitor knows: the attached devices, the open temperature boards
// with their latest readings and recent history, and the recent events.

const { isFailed, isTemperatureBoard } = require('./readings');

function createState({ historyLength = 30, eventLimit = 50 } = {}) {
  // Attach and detach batches come in separate wake-ups, so a board that is
  // unplugged and plugged again may show its new attach before its old
  // detach. A second attach of an open board is taken as what it is, the
  // board gone and back: its old detach is given right then (so that every
  // output drops the old board, its inputs with it, before the new one
  // shows) and the late detach, when it comes, is owed and passed over.
  const open = new Map(); // serial -> the device record of its attach
  const owedDetaches = new Map(); // serial -> detaches already given
  const boards = new Map(); // serial -> { details, ambient, readings, history: Map(input -> values) }
  let devices = [];
  let devicesKnown = false;
  const events = [];

  function boardEntry(serialNumber) {
    let entry = boards.get(serialNumber);
    if (!entry) {
      entry = { details: null, ambient: null, readings: [], history: new Map() };
      boards.set(serialNumber, entry);
    }
    return entry;
  }

  function addEvent(event) {
    events.push(event);
    if (events.length > eventLimit) events.splice(0, events.length - eventLimit);
    return event;
  }

  // The events of an attach, in order: [detached?, attached].
  function attached(device, time = new Date()) {
    const serial = device.serialNumber;
    const given = [];
    if (open.has(serial)) {
      owedDetaches.set(serial, (owedDetaches.get(serial) || 0) + 1);
      given.push(addEvent({ time, type: 'detached', device: open.get(serial) }));
    }
    open.set(serial, device);
    // A board opened afresh may have other inputs: read its details again.
    boards.delete(serial);
    given.push(addEvent({ time, type: 'attached', device }));
    return given;
  }

  // The event of a detach, or null for one given already.
  function detached(device, time = new Date()) {
    const serial = device.serialNumber;
    const owed = owedDetaches.get(serial) || 0;
    if (owed > 0) {
      if (owed === 1) owedDetaches.delete(serial);
      else owedDetaches.set(serial, owed - 1);
      return null;
    }
    open.delete(serial);
    boards.delete(serial);
    return addEvent({ time, type: 'detached', device });
  }

  function errored(error, time = new Date()) {
    return addEvent({ time, type: 'error', error });
  }

  function note(message, time = new Date()) {
    return addEvent({ time, type: 'note', message });
  }

  function setDevices(list) {
    devices = list;
    devicesKnown = true;
  }

  function isListed(serial) {
    return !devicesKnown || devices.some((device) => device.serialNumber === serial);
  }

  // Serials of the open temperature boards, ascending.
  function openSerials() {
    return [...open.keys()].filter((serial) => isListed(serial)).sort((a, b) => a - b);
  }

  function isOpen(serial) {
    return open.has(serial);
  }

  function details(serial) {
    const entry = boards.get(serial);
    return entry ? entry.details : null;
  }

  function record(serial, { details: boardDetails, readings, ambient }) {
    const entry = boardEntry(serial);
    entry.details = boardDetails;
    entry.ambient = ambient;
    entry.readings = readings;
    for (const reading of readings) {
      let values = entry.history.get(reading.input);
      if (!values) {
        values = [];
        entry.history.set(reading.input, values);
      }
      values.push(isFailed(reading) ? null : reading.temperature);
      if (values.length > historyLength) values.splice(0, values.length - historyLength);
    }
  }

  // The open boards that have been read at least once, ascending by serial.
  function readBoards() {
    return openSerials()
      .map((serial) => ({ serial, entry: boards.get(serial) }))
      .filter(({ entry }) => entry && entry.details)
      .map(({ serial, entry }) => ({
        serialNumber: serial,
        details: entry.details,
        ambient: entry.ambient,
        inputs: entry.readings.map((reading) => ({
          reading,
          thermocoupleType: thermocoupleOf(entry.details, reading.input),
          history: entry.history.get(reading.input) || [],
        })),
      }));
  }

  function otherDevices() {
    return devices.filter((device) => !isTemperatureBoard(device));
  }

  return {
    attached,
    detached,
    errored,
    note,
    setDevices,
    openSerials,
    isOpen,
    details,
    record,
    readBoards,
    otherDevices,
    devices: () => devices,
    events: () => events,
  };
}

function thermocoupleOf(details, input) {
  const entry = details.inputs && details.inputs[String(input)];
  return entry ? entry.thermocoupleType : 'UNKNOWN';
}

module.exports = { createState };
