// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only I2C adapter for QX517's kernel backend test: behind it an emulated DS2482-100 at
 * address 0x18, for the kernel's own ds2482 driver to bind to (new_device), and behind that a
 * 1-Wire bus of simulated chips (qx517_chips.h): the DS1820 and DS18B20 of the demo net, up to
 * six more DS18B20.
 *
 * The DS2482's registers (status, read data, configuration), its read pointer and its commands
 * DRST, SRP, WCFG, 1WRS, 1WSB, 1WWB, 1WRB and 1WT, as its data sheet gives them. Time is an
 * emulated clock that only I2C transfers advance, each by its own length at 100 kHz: a 1-Wire
 * command's busy bit (1WB) stays set for the operation's time from the point in the transfer
 * where the chip starts it, so the driver's status polls come out as many as on a real board,
 * and the same every run. Commands that the -100 lacks (Channel Select) are not acknowledged,
 * nor are 1-Wire commands and WCFG while 1WB is set.
 *
 * The strong pull-up (SPU in the configuration): set, it comes on after the next 1WWB or 1WSB
 * and stays until the next 1-Wire command, a device reset or a WCFG without SPU; SPU then reads
 * 0 again. How long it held is kept in real time (ktime), as w1_therm sleeps its conversion in
 * real time: a parasite-powered chip (qx517_chips.h) converts only under it.
 *
 * Parameters, writable at run time: chips (2 to 8 on the bus), absent (the index of a chip
 * taken off the bus, -1 none), shorted (the bus held low), parasite (a mask of the chips
 * powered from the data line, bit 0 the DS1820); transfers counts the I2C transfers (write 0 to
 * reset it), bus_us reads the emulated clock, pullups counts the strong pull-ups.
 */
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/sysfs.h>

#include "qx517_chips.h"

#define DS2482_ADDR 0x18

/* One SCL clock at 100 kHz; a byte and its acknowledge take nine. */
#define BIT_US 10
#define BYTE_US (9 * BIT_US)
/* Standard speed: reset low and high time, one time slot. */
#define RESET_US 1148
#define SLOT_US 70

#define CMD_DRST 0xF0
#define CMD_SRP 0xE1
#define CMD_WCFG 0xD2
#define CMD_1WRS 0xB4
#define CMD_1WSB 0x87
#define CMD_1WWB 0xA5
#define CMD_1WRB 0x96
#define CMD_1WT 0x78

#define PTR_STATUS 0xF0
#define PTR_DATA 0xE1
#define PTR_CONFIG 0xC3

#define STS_1WB 0x01
#define STS_PPD 0x02
#define STS_SD 0x04
#define STS_LL 0x08
#define STS_RST 0x10
#define STS_SBR 0x20
#define STS_TSB 0x40
#define STS_DIR 0x80

#define CFG_SPU 0x04

/* Everything below is guarded by sim_lock: transfers and the parameters' writers. */
static DEFINE_MUTEX(sim_lock);

static struct {
	u8 status;	/* PPD, SD, RST, SBR, TSB, DIR; 1WB and LL are worked out when read */
	u8 data;	/* read data register */
	u8 config;	/* lower nibble: APU, PPM, SPU, 1WS */
	u8 ptr;
	u64 busy_until;	/* emulated µs */
} ds;

static u64 clock_us;
static u64 transfers;

static int chip_count = 2;
static int absent_chip = -1;
static bool shorted;
static int parasite_mask;
static bool pullup_on;
static u64 pullups;

/*
 * Settings-file ids 8F0008019D4A2110 and 6D00000B7C33E528, the ones of the touch-only bus A;
 * then DS18B20s at 20, 21, ... °C whose CRCs are worked out at load time.
 */
static struct sim_chip chips[8] = {
	{
		.name = "DS1820",
		.rom = { 0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F },
		.measured = -21,	/* -10.5 °C */
		.eeprom = { 0x4B, 0xF6, 0xFF },
	},
	{
		.name = "DS18B20",
		.rom = { 0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D },
		.measured = 0x0171,	/* 23.0625 °C */
		.eeprom = { 0x4B, 0x0A, 0x7F },
	},
};

static int bus_slot(int bit)
{
	/* A short holds the line low: every chip sees 0, whatever the master sends. */
	return sim_bus_slot(chips, chip_count, shorted ? 0 : bit);
}

static void one_wire_reset(void)
{
	int present = sim_bus_reset(chips, chip_count);

	ds.status &= ~(STS_PPD | STS_SD);
	if (shorted)
		ds.status |= STS_SD;	/* the line low at tSI; then PPD stays 0 */
	else if (present)
		ds.status |= STS_PPD;
}

static u8 one_wire_byte(u8 out)
{
	u8 in = 0;
	int i;

	for (i = 0; i < 8; i++)
		in |= bus_slot((out >> i) & 1) << i;
	return in;
}

/* Two read slots, then the write slot they and the direction V decide. */
static void one_wire_triplet(int v)
{
	int first = bus_slot(1);
	int second = bus_slot(1);
	int dir = first == second ? (first ? 1 : v) : first;

	bus_slot(dir);
	ds.status &= ~(STS_SBR | STS_TSB | STS_DIR);
	ds.status |= (first ? STS_SBR : 0) | (second ? STS_TSB : 0) | (dir ? STS_DIR : 0);
}

static void pullup_end(void)
{
	if (!pullup_on)
		return;
	pullup_on = false;
	ds.config &= ~CFG_SPU;
	sim_bus_pullup(chips, chip_count, false);
}

/* After a byte or a bit with SPU set: the bus on the strong pull-up until the next command. */
static void pullup_start(void)
{
	if (!(ds.config & CFG_SPU) || shorted)
		return;
	pullup_on = true;
	pullups++;
	sim_bus_pullup(chips, chip_count, true);
}

static bool busy(void)
{
	return clock_us < ds.busy_until;
}

/* Starts a 1-Wire command at the current point of the transfer, the chip idle. */
static void one_wire_command(u8 cmd, u8 param)
{
	pullup_end();
	switch (cmd) {
	case CMD_1WRS:
		one_wire_reset();
		ds.busy_until = clock_us + RESET_US;
		break;
	case CMD_1WSB:
		ds.status &= ~STS_SBR;
		ds.status |= bus_slot(param >> 7) ? STS_SBR : 0;
		ds.busy_until = clock_us + SLOT_US;
		pullup_start();
		break;
	case CMD_1WWB:
		one_wire_byte(param);
		ds.busy_until = clock_us + 8 * SLOT_US;
		pullup_start();
		break;
	case CMD_1WRB:
		ds.data = one_wire_byte(0xFF);
		ds.busy_until = clock_us + 8 * SLOT_US;
		break;
	case CMD_1WT:
		one_wire_triplet(param >> 7);
		ds.busy_until = clock_us + 3 * SLOT_US;
		break;
	}
	ds.ptr = PTR_STATUS;
}

static void device_reset(void)
{
	/* Ends any 1-Wire activity; only RST is left set. */
	pullup_end();
	ds.status = STS_RST;
	ds.config = 0;
	ds.ptr = PTR_STATUS;
	ds.busy_until = clock_us;
}

/* The bytes after the address of a write; clock_us runs along. Returns 0 or -EIO (a NACK). */
static int write_bytes(const u8 *buf, int len)
{
	u8 cmd, param;

	if (len == 0)
		return 0;
	cmd = buf[0];
	switch (cmd) {
	case CMD_DRST:
	case CMD_1WRS:
	case CMD_1WRB:
		/* These start on the command's acknowledge; a busy chip refuses all but DRST. */
		if (cmd != CMD_DRST && busy()) {
			clock_us += BYTE_US;
			return -EIO;
		}
		clock_us += BYTE_US;
		if (cmd == CMD_DRST)
			device_reset();
		else
			one_wire_command(cmd, 0);
		if (len > 1) {
			clock_us += BYTE_US;
			return -EIO;	/* no parameter: more bytes are not acknowledged */
		}
		return 0;
	case CMD_SRP:
	case CMD_WCFG:
	case CMD_1WSB:
	case CMD_1WWB:
	case CMD_1WT:
		break;
	default:
		clock_us += BYTE_US;
		return -EIO;	/* not a command of the -100 */
	}
	if (cmd != CMD_SRP && busy()) {
		clock_us += BYTE_US;
		return -EIO;	/* the command code is refused while 1WB is set */
	}
	clock_us += BYTE_US;
	if (len == 1)
		return 0;	/* a command without its parameter does nothing */
	param = buf[1];
	switch (cmd) {
	case CMD_SRP:
		clock_us += BYTE_US;
		if (param != PTR_STATUS && param != PTR_DATA && param != PTR_CONFIG)
			return -EIO;
		ds.ptr = param;
		break;
	case CMD_WCFG:
		clock_us += BYTE_US;
		if ((param >> 4) != (~param & 0x0F))
			return -EIO;	/* the upper nibble must be the lower one's complement */
		if (!(param & CFG_SPU))
			pullup_end();
		ds.config = param & 0x0F;
		ds.status &= ~STS_RST;
		ds.ptr = PTR_CONFIG;
		break;
	default:
		/* 1-Wire activity begins after the parameter's first bit (V, the MSB). */
		clock_us += BIT_US;
		one_wire_command(cmd, param);
		clock_us += BYTE_US - BIT_US;
		break;
	}
	if (len > 2) {
		clock_us += BYTE_US;
		return -EIO;
	}
	return 0;
}

/* The register under the read pointer, sampled now. */
static u8 read_register(void)
{
	switch (ds.ptr) {
	case PTR_DATA:
		return ds.data;
	case PTR_CONFIG:
		return ds.config;	/* the upper nibble reads 0 */
	default:
		return ds.status | (busy() ? STS_1WB : 0) | (shorted ? 0 : STS_LL);
	}
}

static int xfer_msg(struct i2c_msg *msg)
{
	int i;

	clock_us += BYTE_US;	/* the address and its acknowledge */
	if (msg->addr != DS2482_ADDR || (msg->flags & I2C_M_TEN))
		return -ENXIO;
	if (!(msg->flags & I2C_M_RD))
		return write_bytes(msg->buf, msg->len);
	/* The same register again and again, each byte sampled on the acknowledge before it. */
	for (i = 0; i < msg->len; i++) {
		msg->buf[i] = read_register();
		clock_us += BYTE_US;
	}
	return 0;
}

static int sim_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int i, err = 0;

	mutex_lock(&sim_lock);
	transfers++;
	for (i = 0; i < num && !err; i++) {
		clock_us += BIT_US;	/* START, or a repeated START */
		err = xfer_msg(&msgs[i]);
	}
	clock_us += BIT_US;	/* STOP */
	mutex_unlock(&sim_lock);
	return err ? err : num;
}

static u32 sim_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

static const struct i2c_algorithm sim_algorithm = {
	.master_xfer = sim_xfer,
	.functionality = sim_functionality,
};

static struct i2c_adapter sim_adapter = {
	.owner = THIS_MODULE,
	.algo = &sim_algorithm,
	.name = "qx517-ds2482",
};

/* ---- Parameters ---------------------------------------------------------------------------- */

static int chips_set(const char *val, const struct kernel_param *kp)
{
	int n, i, err = kstrtoint(val, 0, &n);

	if (err)
		return err;
	if (n < 2 || n > ARRAY_SIZE(chips))
		return -EINVAL;
	mutex_lock(&sim_lock);
	/* Chips that join the bus come up as from power-on, waiting for a reset. */
	for (i = chip_count; i < n; i++)
		power_on(&chips[i]);
	chip_count = n;
	mutex_unlock(&sim_lock);
	return 0;
}

static int absent_set(const char *val, const struct kernel_param *kp)
{
	int n, err = kstrtoint(val, 0, &n);

	if (err)
		return err;
	if (n < -1 || n >= (int)ARRAY_SIZE(chips))
		return -EINVAL;
	mutex_lock(&sim_lock);
	if (absent_chip >= 0) {
		chips[absent_chip].gone = false;
		enter(&chips[absent_chip], CHIP_IDLE);	/* back on the bus, for the next reset */
	}
	absent_chip = n;
	if (n >= 0)
		chips[n].gone = true;
	mutex_unlock(&sim_lock);
	return 0;
}

static int shorted_set(const char *val, const struct kernel_param *kp)
{
	bool on;
	int err = kstrtobool(val, &on);

	if (err)
		return err;
	mutex_lock(&sim_lock);
	shorted = on;
	mutex_unlock(&sim_lock);
	return 0;
}

static int parasite_set(const char *val, const struct kernel_param *kp)
{
	int mask, i, err = kstrtoint(val, 0, &mask);

	if (err)
		return err;
	if (mask < 0 || mask >= 1 << ARRAY_SIZE(chips))
		return -EINVAL;
	mutex_lock(&sim_lock);
	parasite_mask = mask;
	for (i = 0; i < ARRAY_SIZE(chips); i++)
		chips[i].parasite = mask & (1 << i);
	mutex_unlock(&sim_lock);
	return 0;
}

static int transfers_set(const char *val, const struct kernel_param *kp)
{
	u64 n;
	int err = kstrtou64(val, 0, &n);

	if (err)
		return err;
	if (n != 0)
		return -EINVAL;	/* a count: only reset */
	mutex_lock(&sim_lock);
	transfers = 0;
	mutex_unlock(&sim_lock);
	return 0;
}

static int no_set(const char *val, const struct kernel_param *kp)
{
	return -EPERM;
}

static int int_get(char *buf, const struct kernel_param *kp)
{
	int n;

	mutex_lock(&sim_lock);
	n = *(int *)kp->arg;
	mutex_unlock(&sim_lock);
	return sysfs_emit(buf, "%d\n", n);
}

static int bool_get(char *buf, const struct kernel_param *kp)
{
	bool on;

	mutex_lock(&sim_lock);
	on = *(bool *)kp->arg;
	mutex_unlock(&sim_lock);
	return sysfs_emit(buf, "%d\n", on);
}

static int u64_get(char *buf, const struct kernel_param *kp)
{
	u64 n;

	mutex_lock(&sim_lock);
	n = *(u64 *)kp->arg;
	mutex_unlock(&sim_lock);
	return sysfs_emit(buf, "%llu\n", (unsigned long long)n);
}

static const struct kernel_param_ops chips_ops = { .set = chips_set, .get = int_get };
static const struct kernel_param_ops absent_ops = { .set = absent_set, .get = int_get };
static const struct kernel_param_ops shorted_ops = { .set = shorted_set, .get = bool_get };
static const struct kernel_param_ops parasite_ops = { .set = parasite_set, .get = int_get };
static const struct kernel_param_ops transfers_ops = { .set = transfers_set, .get = u64_get };
static const struct kernel_param_ops clock_ops = { .set = no_set, .get = u64_get };

module_param_cb(chips, &chips_ops, &chip_count, 0644);
MODULE_PARM_DESC(chips, "chips on the bus, 2 to 8: the DS1820, the DS18B20, more DS18B20s");
module_param_cb(absent, &absent_ops, &absent_chip, 0644);
MODULE_PARM_DESC(absent, "index of a chip taken off the bus, -1 for none");
module_param_cb(shorted, &shorted_ops, &shorted, 0644);
MODULE_PARM_DESC(shorted, "the 1-Wire bus held low");
module_param_cb(parasite, &parasite_ops, &parasite_mask, 0644);
MODULE_PARM_DESC(parasite, "mask of the chips powered from the data line (bit 0: the DS1820)");
module_param_cb(pullups, &clock_ops, &pullups, 0444);
MODULE_PARM_DESC(pullups, "strong pull-ups the bus has had");
module_param_cb(transfers, &transfers_ops, &transfers, 0644);
MODULE_PARM_DESC(transfers, "I2C transfers since loading or the last reset (write 0)");
module_param_cb(bus_us, &clock_ops, &clock_us, 0444);
MODULE_PARM_DESC(bus_us, "the emulated clock: microseconds of I2C traffic at 100 kHz");

static int __init sim_init(void)
{
	int i;

	for (i = 2; i < ARRAY_SIZE(chips); i++) {
		struct sim_chip *c = &chips[i];
		u8 rom[7] = { 0x28, 0x01 + i, 0x5A, 0x7C, 0x0B, 0x00, 0x00 };

		c->name = "DS18B20";
		memcpy(c->rom, rom, sizeof(rom));
		c->rom[7] = sim_crc8(rom, sizeof(rom));
		c->measured = (18 + i) * 16;
		c->eeprom[0] = 0x4B;
		c->eeprom[1] = 0x0A;
		c->eeprom[2] = 0x7F;
	}
	for (i = 0; i < ARRAY_SIZE(chips); i++) {
		if (sim_crc8(chips[i].rom, 7) != chips[i].rom[7]) {
			pr_err("qx517_ds2482: chip %d: registration number CRC wrong\n", i);
			return -EINVAL;
		}
		power_on(&chips[i]);
	}
	device_reset();
	return i2c_add_adapter(&sim_adapter);
}

static void __exit sim_exit(void)
{
	i2c_del_adapter(&sim_adapter);
}

module_init(sim_init);
module_exit(sim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QX517 test: an emulated DS2482-100 on an I2C adapter, with simulated chips");
