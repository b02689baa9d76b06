// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only 1-Wire bus masters for QX517's kernel backend test: the real w1 core on top of
 * simulated chips.
 *
 * Bus A holds a DS1820 and a DS18B20, bus B nothing, bus C two DS18B20 on bad contacts: one
 * whose data contact drops for 13 ms in every 97 (it misses the slots meanwhile), one that loses
 * its power for 13 ms in every 89 and comes back with its power-on scratchpad. Each master offers only reset_bus and
 * touch_bit, so the w1 core builds bytes, blocks, triplets and its search from single time slots,
 * as it does for bit-banging masters. Every slot is one step of each chip's state machine on a
 * wired-AND line.
 *
 * The chips convert to fixed temperatures, the value landing at once, and are externally
 * powered: after Convert T their read slots read 0 for CONVERT_BUSY_MS, as a converting chip
 * holds the line low, then 1. Registration numbers are the ones of the project's demo net.
 *
 * The read-only parameters slots and resets count what all three masters touched since loading:
 * on a touch-only master each slot is a bus operation, the figure a USB adapter counts in
 * transfers.
 */
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>
#include <linux/w1.h>

enum chip_state {
	CHIP_IDLE,	/* not selected: waits for the next reset */
	CHIP_ROM_CMD,	/* after a reset: receiving a ROM command */
	CHIP_MATCH,	/* Match ROM: receiving 64 bits, dropping out at the first that differs */
	CHIP_SEARCH,	/* Search ROM / Alarm Search: bit, complement, the master's choice */
	CHIP_READ_ROM,	/* Read ROM: sending its 64 bits */
	CHIP_FUNC_CMD,	/* selected: receiving a function command */
	CHIP_SEND,	/* sending tx[], then ones (done, external power, end of data) */
	CHIP_WRITE,	/* Write Scratchpad: receiving TH, TL (and on the DS18B20 the config) */
};

struct sim_chip {
	const char *name;
	u8 rom[8];		/* family code first, CRC last */
	s16 measured;		/* what a conversion puts in scratchpad bytes 0 and 1 */
	u8 scratch[9];		/* byte 8, the CRC, kept up to date */
	u8 eeprom[3];		/* TH, TL, config */
	bool alarm;		/* set by a conversion outside TL..TH */

	enum chip_state state;
	int bit;		/* slots done in the current state */
	u8 rx;			/* bits of the byte being received */
	u8 tx[9];
	int tx_bits;
	int phase;		/* search: 0 bit, 1 complement, 2 the master's choice */

	unsigned int drop_period_ms;	/* 0: a sound contact */
	unsigned int drop_ms;		/* off the bus for the first drop_ms of each period */
	bool loses_power;		/* a drop takes its power too */
	bool gone;
	bool converting;		/* sending after Convert T: busy until busy_until */
	u64 busy_until;			/* ktime_get_ns() */
};

#define CONVERT_BUSY_MS 10

struct sim_bus {
	struct w1_bus_master master;
	spinlock_t lock;
	struct sim_chip *chips;
	int count;
	bool added;
};

static atomic64_t slots_touched = ATOMIC64_INIT(0);
static atomic64_t resets_sent = ATOMIC64_INIT(0);

static int count_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%lld\n", (long long)atomic64_read(kp->arg));
}

/* Counts are the module's to keep: not set at load time either. */
static int count_set(const char *val, const struct kernel_param *kp)
{
	return -EPERM;
}

static const struct kernel_param_ops count_ops = {
	.set = count_set,
	.get = count_get,
};

module_param_cb(slots, &count_ops, &slots_touched, 0444);
MODULE_PARM_DESC(slots, "time slots touched on all masters since loading");
module_param_cb(resets, &count_ops, &resets_sent, 0444);
MODULE_PARM_DESC(resets, "reset pulses on all masters since loading");

static bool is_ds18b20(const struct sim_chip *c)
{
	return c->rom[0] == 0x28;
}

static void update_crc(struct sim_chip *c)
{
	c->scratch[8] = w1_calc_crc8(c->scratch, 8);
}

/* Power-on scratchpad: 85 °C until the first conversion, TH/TL/config from the EEPROM. */
static void power_on(struct sim_chip *c)
{
	if (is_ds18b20(c)) {
		u8 init[8] = { 0x50, 0x05, c->eeprom[0], c->eeprom[1], c->eeprom[2], 0xFF, 0x0C, 0x10 };

		memcpy(c->scratch, init, 8);
	} else {
		u8 init[8] = { 0xAA, 0x00, c->eeprom[0], c->eeprom[1], 0xFF, 0xFF, 0x0C, 0x10 };

		memcpy(c->scratch, init, 8);
	}
	update_crc(c);
	c->alarm = false;
	c->state = CHIP_IDLE;
}

/* The conversion completes within the Convert T slots themselves, so no reset can lose it. */
static void convert(struct sim_chip *c)
{
	s16 raw = c->measured;
	int whole;

	if (is_ds18b20(c)) {
		int resolution = 9 + ((c->scratch[4] >> 5) & 3);

		/* Below 12 bits the low bits are undefined; these chips read them as 0. */
		raw &= ~((1 << (12 - resolution)) - 1);
		whole = raw >> 4;	/* bits 11..4 are compared with TH and TL */
		c->scratch[6] = 0x10 - (raw & 0x0F);
	} else {
		/* Count remain and count per °C, so that the extended formula gives the value. */
		whole = raw >> 1;	/* bits 8..1 */
		c->scratch[6] = 0x04;
		c->scratch[7] = 0x10;
	}
	c->scratch[0] = raw & 0xFF;
	c->scratch[1] = (raw >> 8) & 0xFF;
	c->alarm = whole >= (s8)c->scratch[2] || whole <= (s8)c->scratch[3];
	update_crc(c);
}

/* Whether the chip is off the bus now; one that lost its power comes back at power-on. */
static bool update_contact(struct sim_chip *c)
{
	u64 ms;
	bool gone;

	if (!c->drop_period_ms)
		return false;
	ms = div_u64(ktime_get_ns(), NSEC_PER_MSEC);
	gone = do_div(ms, c->drop_period_ms) < c->drop_ms;
	if (c->gone && !gone && c->loses_power)
		power_on(c);
	c->gone = gone;
	return gone;
}

static int rom_bit(const struct sim_chip *c, int i)
{
	return (c->rom[i / 8] >> (i % 8)) & 1;
}

static void send(struct sim_chip *c, const u8 *data, int len)
{
	if (len > 0)
		memcpy(c->tx, data, len);
	c->tx_bits = 8 * len;
	c->bit = 0;
	c->state = CHIP_SEND;
	c->converting = false;
}

static void enter(struct sim_chip *c, enum chip_state s)
{
	c->state = s;
	c->bit = 0;
	c->rx = 0;
	c->phase = 0;
}

static void rom_command(struct sim_chip *c, u8 cmd)
{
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

static void function_command(struct sim_chip *c, u8 cmd)
{
	switch (cmd) {
	case W1_CONVERT_TEMP:
		convert(c);
		send(c, NULL, 0);	/* read slots: 0 while busy, then 1 = done */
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
		if (is_ds18b20(c))
			c->eeprom[2] = c->scratch[4];
		send(c, NULL, 0);
		break;
	case 0xB8:		/* Recall E2 */
		c->scratch[2] = c->eeprom[0];
		c->scratch[3] = c->eeprom[1];
		if (is_ds18b20(c))
			c->scratch[4] = c->eeprom[2];
		update_crc(c);
		send(c, NULL, 0);
		break;
	case W1_READ_PSUPPLY:
		send(c, NULL, 0);	/* 1 = external power */
		break;
	default:
		enter(c, CHIP_IDLE);
		break;
	}
}

/* What the chip puts on the line in this slot: 0 pulls it low, 1 leaves it alone. */
static int chip_drive(const struct sim_chip *c)
{
	switch (c->state) {
	case CHIP_SEARCH:
		if (c->phase == 0)
			return rom_bit(c, c->bit);
		if (c->phase == 1)
			return !rom_bit(c, c->bit);
		return 1;
	case CHIP_READ_ROM:
		return rom_bit(c, c->bit);
	case CHIP_SEND:
		if (c->bit < c->tx_bits)
			return (c->tx[c->bit / 8] >> (c->bit % 8)) & 1;
		return !(c->converting && ktime_get_ns() < c->busy_until);
	default:
		return 1;
	}
}

/* Returns true when a whole byte has come in, in c->rx. */
static bool receive(struct sim_chip *c, int line)
{
	c->rx |= line << (c->bit % 8);
	c->bit++;
	return c->bit % 8 == 0;
}

/* One time slot, after every chip has driven the line. */
static void chip_slot(struct sim_chip *c, int line)
{
	u8 byte;

	switch (c->state) {
	case CHIP_IDLE:
		break;
	case CHIP_ROM_CMD:
		if (receive(c, line))
			rom_command(c, c->rx);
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
			enter(c, CHIP_FUNC_CMD);	/* the one chip left is selected */
		break;
	case CHIP_READ_ROM:
		if (++c->bit == 64)
			enter(c, CHIP_FUNC_CMD);
		break;
	case CHIP_FUNC_CMD:
		if (receive(c, line))
			function_command(c, c->rx);
		break;
	case CHIP_SEND:
		if (c->bit < c->tx_bits)
			c->bit++;
		break;
	case CHIP_WRITE:
		if (!receive(c, line))
			break;
		byte = c->rx;
		c->rx = 0;
		if (c->bit == 24 && is_ds18b20(c))
			byte = (byte & 0x60) | 0x1F;	/* only the resolution bits are writable */
		c->scratch[1 + c->bit / 8] = byte;
		update_crc(c);
		if (c->bit == (is_ds18b20(c) ? 24 : 16))
			enter(c, CHIP_IDLE);
		break;
	}
}

static u8 sim_touch_bit(void *data, u8 bit)
{
	struct sim_bus *bus = data;
	unsigned long flags;
	int line = bit ? 1 : 0;
	int i;

	atomic64_inc(&slots_touched);
	spin_lock_irqsave(&bus->lock, flags);
	for (i = 0; i < bus->count; i++)
		if (!update_contact(&bus->chips[i]))
			line &= chip_drive(&bus->chips[i]);
	for (i = 0; i < bus->count; i++)
		if (!bus->chips[i].gone)
			chip_slot(&bus->chips[i], line);
	spin_unlock_irqrestore(&bus->lock, flags);
	return line;
}

/* 0 = presence pulse seen, 1 = nobody there. */
static u8 sim_reset_bus(void *data)
{
	struct sim_bus *bus = data;
	unsigned long flags;
	int i, present = 0;

	atomic64_inc(&resets_sent);
	spin_lock_irqsave(&bus->lock, flags);
	for (i = 0; i < bus->count; i++) {
		if (update_contact(&bus->chips[i]))
			continue;
		enter(&bus->chips[i], CHIP_ROM_CMD);
		present++;
	}
	spin_unlock_irqrestore(&bus->lock, flags);
	return present > 0 ? 0 : 1;
}

/*
 * Settings-file ids 8F0008019D4A2110 and 6D00000B7C33E528, byte-reversed. The DS1820 sits below
 * its TL (-10 °C), so an alarm search finds it alone; the DS18B20 is inside 10..75 °C.
 */
static struct sim_chip bus_a_chips[] = {
	{
		.name = "DS1820",
		.rom = { 0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F },
		.measured = -21,	/* 0xFFEB: -10.5 °C in half degrees */
		.eeprom = { 0x4B, 0xF6, 0xFF },
	},
	{
		.name = "DS18B20",
		.rom = { 0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D },
		.measured = 0x0171,	/* 23.0625 °C in sixteenths */
		.eeprom = { 0x4B, 0x0A, 0x7F },
	},
};

/* Settings-file ids 0600000B7C4A0128 (25.0 °C) and 5F00000B7C4A0228 (10.125 °C). */
static struct sim_chip bus_c_chips[] = {
	{
		.name = "DS18B20 on a bad data contact",
		.rom = { 0x28, 0x01, 0x4A, 0x7C, 0x0B, 0x00, 0x00, 0x06 },
		.measured = 0x0190,
		.eeprom = { 0x4B, 0x0A, 0x7F },
		.drop_period_ms = 97,
		.drop_ms = 13,
	},
	{
		.name = "DS18B20 losing its power",
		.rom = { 0x28, 0x02, 0x4A, 0x7C, 0x0B, 0x00, 0x00, 0x5F },
		.measured = 0x00A2,
		.eeprom = { 0x4B, 0x0A, 0x7F },
		.drop_period_ms = 89,
		.drop_ms = 13,
		.loses_power = true,
	},
};

static struct sim_bus buses[] = {
	{
		.master = { .dev_id = "qx517-sim-a" },
		.chips = bus_a_chips,
		.count = ARRAY_SIZE(bus_a_chips),
	},
	{
		.master = { .dev_id = "qx517-sim-b" },
	},
	{
		.master = { .dev_id = "qx517-sim-c" },
		.chips = bus_c_chips,
		.count = ARRAY_SIZE(bus_c_chips),
	},
};

static void remove_buses(void)
{
	int i;

	for (i = ARRAY_SIZE(buses) - 1; i >= 0; i--) {
		if (buses[i].added)
			w1_remove_master_device(&buses[i].master);
		buses[i].added = false;
	}
}

static int __init sim_init(void)
{
	int i, j, err;

	for (i = 0; i < ARRAY_SIZE(buses); i++) {
		struct sim_bus *bus = &buses[i];

		spin_lock_init(&bus->lock);
		for (j = 0; j < bus->count; j++) {
			struct sim_chip *c = &bus->chips[j];

			if (w1_calc_crc8(c->rom, 7) != c->rom[7]) {
				pr_err("qx517_w1sim: %s: registration number CRC wrong\n", c->name);
				return -EINVAL;
			}
			power_on(c);
		}
		bus->master.data = bus;
		bus->master.touch_bit = sim_touch_bit;
		bus->master.reset_bus = sim_reset_bus;
	}
	/* Added in order, so bus A gets the lowest free master id. */
	for (i = 0; i < ARRAY_SIZE(buses); i++) {
		err = w1_add_master_device(&buses[i].master);
		if (err) {
			remove_buses();
			return err;
		}
		buses[i].added = true;
	}
	return 0;
}

static void __exit sim_exit(void)
{
	remove_buses();
}

module_init(sim_init);
module_exit(sim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QX517 test: simulated 1-Wire bus masters with a DS1820 and a DS18B20");
