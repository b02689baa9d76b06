/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated DS1820 and DS18B20 of QX517's kernel test modules, shared by the touch-only bus
 * masters (qx517_w1sim.c) and the emulated DS2482 (qx517_ds2482.c). Each chip is a state machine
 * stepped once a time slot on a wired-AND line; the caller holds whatever lock guards its bus.
 */
#ifndef QX517_CHIPS_H
#define QX517_CHIPS_H

#include <linux/ktime.h>
#include <linux/math64.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/w1.h>

enum chip_state {
  CHIP_IDLE,     /* not selected: waits for the next reset */
  CHIP_ROM_CMD,  /* after a reset: receiving a ROM command */
  CHIP_MATCH,    /* Match ROM: receiving 64 bits, dropping out at the first that differs */
  CHIP_SEARCH,   /* Search ROM / Alarm Search: bit, complement, the master's choice */
  CHIP_READ_ROM, /* Read ROM: sending its 64 bits */
  CHIP_FUNC_CMD, /* selected: receiving a function command */
  CHIP_SEND,     /* sending tx[], then ones (done, external power, end of data) */
  CHIP_WRITE,    /* Write Scratchpad: receiving TH, TL (and on the DS18B20 the config) */
};

struct sim_chip {
  const char* name;
  u8 rom[8];     /* family code first, CRC last */
  s16 measured;  /* what a conversion puts in scratchpad bytes 0 and 1 */
  u8 scratch[9]; /* byte 8, the CRC, kept up to date */
  u8 eeprom[3];  /* TH, TL, config */
  bool alarm;    /* set by a conversion outside TL..TH */

  enum chip_state state;
  int bit; /* slots done in the current state */
  u8 rx;   /* bits of the byte being received */
  u8 tx[9];
  int tx_bits;
  int phase; /* search: 0 bit, 1 complement, 2 the master's choice */

  unsigned int drop_period_ms; /* 0: a sound contact */
  unsigned int drop_ms;        /* off the bus for the first drop_ms of each period */
  bool loses_power;            /* a drop takes its power too */
  bool gone;
  bool converting; /* sending after Convert T: busy until busy_until */
  u64 busy_until;  /* ktime_get_ns() */

  bool parasite;   /* powered from the data line: converts only under the strong pull-up */
  bool pending;    /* a parasite chip's Convert T, waiting for its supply */
  u64 pullup_from; /* ktime_get_ns() when the strong pull-up came on for it, 0 not yet */
};

#define CONVERT_BUSY_MS 10
/* How long a parasite chip must have the strong pull-up to finish its conversion. */
#define PARASITE_CONVERT_MS 20

/* The 1-Wire CRC (x^8 + x^5 + x^4 + 1, LSB first); here so the DS2482's bus needs no w1 core. */
static u8 sim_crc8(const u8* data, int len) {
  u8 crc = 0;
  int i, b;

  for (i = 0; i < len; i++) {
    crc ^= data[i];
    for (b = 0; b < 8; b++) crc = crc & 1 ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  return crc;
}

static bool is_ds18b20(const struct sim_chip* c) { return c->rom[0] == 0x28; }

static void update_crc(struct sim_chip* c) { c->scratch[8] = sim_crc8(c->scratch, 8); }

/* Power-on scratchpad: 85 °C until the first conversion, TH/TL/config from the EEPROM. */
static void power_on(struct sim_chip* c) {
  if (is_ds18b20(c)) {
    u8 init[8] = {0x50, 0x05, c->eeprom[0], c->eeprom[1], c->eeprom[2], 0xFF, 0x0C, 0x10};

    memcpy(c->scratch, init, 8);
  } else {
    u8 init[8] = {0xAA, 0x00, c->eeprom[0], c->eeprom[1], 0xFF, 0xFF, 0x0C, 0x10};

    memcpy(c->scratch, init, 8);
  }
  update_crc(c);
  c->alarm = false;
  c->state = CHIP_IDLE;
}

/* The conversion completes within the Convert T slots themselves, so no reset can lose it. */
static void convert(struct sim_chip* c) {
  s16 raw = c->measured;
  int whole;

  if (is_ds18b20(c)) {
    int resolution = 9 + ((c->scratch[4] >> 5) & 3);

    /* Below 12 bits the low bits are undefined; these chips read them as 0. */
    raw &= ~((1 << (12 - resolution)) - 1);
    whole = raw >> 4; /* bits 11..4 are compared with TH and TL */
    c->scratch[6] = 0x10 - (raw & 0x0F);
  } else {
    /* Count remain and count per °C, so that the extended formula gives the value. */
    whole = raw >> 1; /* bits 8..1 */
    c->scratch[6] = 0x04;
    c->scratch[7] = 0x10;
  }
  c->scratch[0] = raw & 0xFF;
  c->scratch[1] = (raw >> 8) & 0xFF;
  c->alarm = whole >= (s8)c->scratch[2] || whole <= (s8)c->scratch[3];
  update_crc(c);
}

/* Whether the chip is off the bus now; one that lost its power comes back at power-on. */
static bool update_contact(struct sim_chip* c) {
  u64 ms;
  bool gone;

  if (!c->drop_period_ms) return c->gone; /* sound, or taken off the bus for good */
  ms = div_u64(ktime_get_ns(), NSEC_PER_MSEC);
  gone = do_div(ms, c->drop_period_ms) < c->drop_ms;
  if (c->gone && !gone && c->loses_power) power_on(c);
  c->gone = gone;
  return gone;
}

static int rom_bit(const struct sim_chip* c, int i) { return (c->rom[i / 8] >> (i % 8)) & 1; }

static void send(struct sim_chip* c, const u8* data, int len) {
  if (len > 0) memcpy(c->tx, data, len);
  c->tx_bits = 8 * len;
  c->bit = 0;
  c->state = CHIP_SEND;
  c->converting = false;
}

static void enter(struct sim_chip* c, enum chip_state s) {
  c->state = s;
  c->bit = 0;
  c->rx = 0;
  c->phase = 0;
}

static void rom_command(struct sim_chip* c, u8 cmd) {
  switch (cmd) {
    case W1_SEARCH:
      enter(c, CHIP_SEARCH);
      break;
    case W1_ALARM_SEARCH:
      enter(c, c->alarm ? CHIP_SEARCH : CHIP_IDLE);
      break;
    case W1_MATCH_ROM:
      enter(c, CHIP_MATCH);
      break;
    case W1_SKIP_ROM:
      enter(c, CHIP_FUNC_CMD);
      break;
    case W1_READ_ROM:
      enter(c, CHIP_READ_ROM);
      break;
    default:
      enter(c, CHIP_IDLE);
      break;
  }
}

static void function_command(struct sim_chip* c, u8 cmd) {
  switch (cmd) {
    case W1_CONVERT_TEMP:
      if (c->parasite) {
        /* Nothing to show in the read slots: its current comes from the line itself. */
        send(c, NULL, 0);
        c->pending = true;
        c->pullup_from = 0;
        break;
      }
      convert(c);
      send(c, NULL, 0); /* read slots: 0 while busy, then 1 = done */
      c->converting = true;
      c->busy_until = ktime_get_ns() + CONVERT_BUSY_MS * NSEC_PER_MSEC;
      break;
    case W1_READ_SCRATCHPAD:
      send(c, c->scratch, 9);
      break;
    case W1_WRITE_SCRATCHPAD:
      enter(c, CHIP_WRITE);
      break;
    case W1_COPY_SCRATCHPAD:
      c->eeprom[0] = c->scratch[2];
      c->eeprom[1] = c->scratch[3];
      if (is_ds18b20(c)) c->eeprom[2] = c->scratch[4];
      send(c, NULL, 0);
      break;
    case 0xB8: /* Recall E2 */
      c->scratch[2] = c->eeprom[0];
      c->scratch[3] = c->eeprom[1];
      if (is_ds18b20(c)) c->scratch[4] = c->eeprom[2];
      update_crc(c);
      send(c, NULL, 0);
      break;
    case W1_READ_PSUPPLY:
      if (c->parasite) {
        u8 low = 0;

        send(c, &low, 1); /* a parasite-powered chip pulls the read slots low */
      } else {
        send(c, NULL, 0); /* 1 = external power */
      }
      break;
    default:
      enter(c, CHIP_IDLE);
      break;
  }
}

/* What the chip puts on the line in this slot: 0 pulls it low, 1 leaves it alone. */
static int chip_drive(const struct sim_chip* c) {
  switch (c->state) {
    case CHIP_SEARCH:
      if (c->phase == 0) return rom_bit(c, c->bit);
      if (c->phase == 1) return !rom_bit(c, c->bit);
      return 1;
    case CHIP_READ_ROM:
      return rom_bit(c, c->bit);
    case CHIP_SEND:
      if (c->bit < c->tx_bits) return (c->tx[c->bit / 8] >> (c->bit % 8)) & 1;
      return !(c->converting && ktime_get_ns() < c->busy_until);
    default:
      return 1;
  }
}

/* Returns true when a whole byte has come in, in c->rx. */
static bool receive(struct sim_chip* c, int line) {
  c->rx |= line << (c->bit % 8);
  c->bit++;
  return c->bit % 8 == 0;
}

/* One time slot, after every chip has driven the line. */
static void chip_slot(struct sim_chip* c, int line) {
  u8 byte;

  switch (c->state) {
    case CHIP_IDLE:
      break;
    case CHIP_ROM_CMD:
      if (receive(c, line)) rom_command(c, c->rx);
      break;
    case CHIP_MATCH:
      if (line != rom_bit(c, c->bit))
        enter(c, CHIP_IDLE);
      else if (++c->bit == 64)
        enter(c, CHIP_FUNC_CMD);
      break;
    case CHIP_SEARCH:
      if (c->phase < 2) {
        c->phase++;
        break;
      }
      c->phase = 0;
      if (line != rom_bit(c, c->bit))
        enter(c, CHIP_IDLE);
      else if (++c->bit == 64)
        enter(c, CHIP_FUNC_CMD); /* the one chip left is selected */
      break;
    case CHIP_READ_ROM:
      if (++c->bit == 64) enter(c, CHIP_FUNC_CMD);
      break;
    case CHIP_FUNC_CMD:
      if (receive(c, line)) function_command(c, c->rx);
      break;
    case CHIP_SEND:
      if (c->bit < c->tx_bits) c->bit++;
      break;
    case CHIP_WRITE:
      if (!receive(c, line)) break;
      byte = c->rx;
      c->rx = 0;
      if (c->bit == 24 && is_ds18b20(c))
        byte = (byte & 0x60) | 0x1F; /* only the resolution bits are writable */
      c->scratch[1 + c->bit / 8] = byte;
      update_crc(c);
      if (c->bit == (is_ds18b20(c) ? 24 : 16)) enter(c, CHIP_IDLE);
      break;
  }
}

/*
 * The master's strong pull-up on or off. Off ends a parasite chip's conversion: done when the
 * pull-up held for PARASITE_CONVERT_MS, otherwise it browned out to its power-on scratchpad.
 */
static inline void sim_bus_pullup(struct sim_chip* chips, int n, bool on) {
  u64 now = ktime_get_ns();
  int i;

  for (i = 0; i < n; i++) {
    struct sim_chip* c = &chips[i];

    if (!c->pending || c->gone) continue;
    if (on) {
      c->pullup_from = now;
      continue;
    }
    c->pending = false;
    if (c->pullup_from && now - c->pullup_from >= PARASITE_CONVERT_MS * NSEC_PER_MSEC) {
      convert(c);
      c->state = CHIP_IDLE;
    } else {
      power_on(c);
    }
  }
}

/* A slot or reset while a parasite chip waits for its supply takes the line from it. */
static void sim_bus_activity(struct sim_chip* chips, int n) {
  int i;

  for (i = 0; i < n; i++) {
    if (!chips[i].pending) continue;
    chips[i].pending = false;
    power_on(&chips[i]);
  }
}

/* One time slot on a bus of n chips: the level the master reads, bit being what it drives. */
static int sim_bus_slot(struct sim_chip* chips, int n, int bit) {
  int line = bit ? 1 : 0;
  int i;

  sim_bus_activity(chips, n);
  for (i = 0; i < n; i++)
    if (!update_contact(&chips[i])) line &= chip_drive(&chips[i]);
  for (i = 0; i < n; i++)
    if (!chips[i].gone) chip_slot(&chips[i], line);
  return line;
}

/* A reset pulse: the number of chips that answer with a presence pulse. */
static int sim_bus_reset(struct sim_chip* chips, int n) {
  int i, present = 0;

  sim_bus_activity(chips, n);
  for (i = 0; i < n; i++) {
    if (update_contact(&chips[i])) continue;
    enter(&chips[i], CHIP_ROM_CMD);
    present++;
  }
  return present;
}

#endif
