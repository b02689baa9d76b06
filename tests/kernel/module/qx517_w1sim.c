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
 * wired-AND line (qx517_chips.h, shared with the emulated DS2482).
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
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>
#include <linux/w1.h>

#include "qx517_chips.h"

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

static u8 sim_touch_bit(void *data, u8 bit)
{
	struct sim_bus *bus = data;
	unsigned long flags;
	int line;

	atomic64_inc(&slots_touched);
	spin_lock_irqsave(&bus->lock, flags);
	line = sim_bus_slot(bus->chips, bus->count, bit);
	spin_unlock_irqrestore(&bus->lock, flags);
	return line;
}

/* 0 = presence pulse seen, 1 = nobody there. */
static u8 sim_reset_bus(void *data)
{
	struct sim_bus *bus = data;
	unsigned long flags;
	int present;

	atomic64_inc(&resets_sent);
	spin_lock_irqsave(&bus->lock, flags);
	present = sim_bus_reset(bus->chips, bus->count);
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

			if (sim_crc8(c->rom, 7) != c->rom[7]) {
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
