// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only GPIO line for QX517's kernel backend test: a gpio_chip of one line that carries a
 * bus of simulated chips (qx517_chips.h), bound to the kernel's own w1-gpio driver by a platform
 * device with its platform data and a GPIO lookup table, as a board file would (no device tree).
 *
 * w1-gpio asks for the line as open drain, which gpiolib emulates on this chip: a 0 is
 * direction_output(0), a 1 direction_input, a sample get(); its strong pull-up is a raw set(1)
 * on the released line, ended by the next direction call. The line decodes the slots from the
 * order and the time (ktime) of those calls:
 *   - a low of at least reset_us is a reset; the next get() reads its presence pulse;
 *   - a shorter low of at least write0_us is a write-0 slot;
 *   - a shorter low still is a read slot when a get() follows, otherwise a write-1 slot, which
 *     the chips see when the next call comes.
 * w1-gpio times its slots with udelay and interrupts off (0: 60 us low, 1 and reads: 6 us,
 * reset: 500 us), so on an emulated CPU a low only ever comes out longer: each threshold sits
 * just under the longer kind it separates.
 *
 * The bus: chip 0 a DS1820 and chip 1 a DS18B20, externally powered; chip 2 a DS18B20 and chip 3
 * a DS1820 powered from the data line (they convert only under the strong pull-up).
 * Parameters, writable at run time: absent (index of a chip taken off the bus, -1 none),
 * shorted (the line held low), write0_us and reset_us (the thresholds). Read-only: resets,
 * slots, pullups, and lows: how many lows fell in each band of length (in us), to show how much
 * of each threshold's margin the emulated CPU used.
 */
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/platform_device.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>
#include <linux/w1-gpio.h>

#include "qx517_chips.h"

#define LABEL "qx517-w1gpio"

/* Everything below is guarded by line_lock: the chip's calls come with interrupts off. */
static DEFINE_SPINLOCK(line_lock);

enum line_state { RELEASED, LOW, DRIVEN_HIGH };

static enum line_state state = RELEASED;
static u64 low_from;	   /* ktime_get_ns() of the last fall */
static bool short_pending; /* a short low: a read slot if a get() comes, else a write-1 */
static bool presence_pending;
static bool presence;

static int absent_chip = -1;
static bool shorted;
static int write0_us = 50;
static int reset_us = 450;
static u64 resets, slots, pullups;

/* Bands of a low's length, in us: the lower bounds. */
static const int band_us[] = { 0, 10, 20, 30, 40, 45, 50, 55, 60, 80, 120, 300, 400, 425, 450, 475, 500, 1000 };
static u64 band_count[ARRAY_SIZE(band_us)];

static struct sim_chip chips[4] = {
	{
		.name = "DS1820",
		.rom = { 0x10, 0x31, 0x6C, 0x2A, 0x02, 0x08, 0x00 },
		.measured = 51, /* 25.5 °C */
		.eeprom = { 0x4B, 0xF6, 0xFF },
	},
	{
		.name = "DS18B20",
		.rom = { 0x28, 0x11, 0x6C, 0x2A, 0x0B, 0x00, 0x00 },
		.measured = 0x0191, /* 25.0625 °C */
		.eeprom = { 0x4B, 0x0A, 0x7F },
	},
	{
		.name = "DS18B20 parasite",
		.rom = { 0x28, 0x12, 0x6C, 0x2A, 0x0B, 0x00, 0x00 },
		.measured = 0x00A8, /* 10.5 °C */
		.eeprom = { 0x4B, 0x0A, 0x7F },
		.parasite = true,
	},
	{
		.name = "DS1820 parasite",
		.rom = { 0x10, 0x32, 0x6C, 0x2A, 0x02, 0x08, 0x00 },
		.measured = -13, /* -6.5 °C */
		.eeprom = { 0x4B, 0xF6, 0xFF },
		.parasite = true,
	},
};

static int bus_slot(int bit)
{
	slots++;
	/* A short holds the line low: every chip sees 0, whatever the master sends. */
	return sim_bus_slot(chips, ARRAY_SIZE(chips), shorted ? 0 : bit) && !shorted;
}

/* The write-1 slot a short low was, now that no get() came for it. */
static void settle_short(void)
{
	if (!short_pending)
		return;
	short_pending = false;
	bus_slot(1);
}

static void end_pullup(void)
{
	if (state != DRIVEN_HIGH)
		return;
	sim_bus_pullup(chips, ARRAY_SIZE(chips), false);
	state = RELEASED;
}

static void fall(void)
{
	end_pullup();
	settle_short();
	presence_pending = false;
	if (state == LOW)
		return;
	state = LOW;
	low_from = ktime_get_ns();
}

static void release(void)
{
	u64 us;
	int i;

	end_pullup();
	if (state != LOW)
		return;
	state = RELEASED;
	us = div_u64(ktime_get_ns() - low_from, NSEC_PER_USEC);
	for (i = ARRAY_SIZE(band_us) - 1; i > 0 && us < band_us[i]; i--)
		;
	band_count[i]++;
	if (us >= reset_us) {
		resets++;
		presence = sim_bus_reset(chips, ARRAY_SIZE(chips)) > 0 && !shorted;
		presence_pending = true;
	} else if (us >= write0_us) {
		bus_slot(0);
	} else {
		short_pending = true;
	}
}

static void drive_high(void)
{
	settle_short();
	presence_pending = false;
	if (state == DRIVEN_HIGH)
		return;
	state = DRIVEN_HIGH;
	pullups++;
	if (!shorted)
		sim_bus_pullup(chips, ARRAY_SIZE(chips), true);
}

static int line_get(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;
	int level;

	spin_lock_irqsave(&line_lock, flags);
	if (short_pending) {
		short_pending = false;
		level = bus_slot(1);
	} else if (presence_pending) {
		presence_pending = false;
		level = !presence && !shorted; /* a short holds the line low: it reads as a presence */
	} else {
		level = state != LOW && !shorted;
	}
	spin_unlock_irqrestore(&line_lock, flags);
	return level;
}

static void line_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&line_lock, flags);
	if (value)
		drive_high();
	else
		fall();
	spin_unlock_irqrestore(&line_lock, flags);
}

static int line_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;

	spin_lock_irqsave(&line_lock, flags);
	release();
	spin_unlock_irqrestore(&line_lock, flags);
	return 0;
}

static int line_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	line_set(gc, offset, value);
	return 0;
}

static int line_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return state == RELEASED ? GPIO_LINE_DIRECTION_IN : GPIO_LINE_DIRECTION_OUT;
}

static struct gpio_chip line_chip = {
	.label = LABEL,
	.owner = THIS_MODULE,
	.base = -1,
	.ngpio = 1,
	.can_sleep = false,
	.get = line_get,
	.set = line_set,
	.direction_input = line_direction_input,
	.direction_output = line_direction_output,
	.get_direction = line_get_direction,
};

/* The board's wiring: line 0 of this chip is w1-gpio's data pin. */
static struct gpiod_lookup_table lookup = {
	.dev_id = "w1-gpio",
	.table = {
		GPIO_LOOKUP_IDX(LABEL, 0, NULL, 0, GPIO_ACTIVE_HIGH),
		{},
	},
};

static struct platform_device *pdev;

/* ---- Parameters ---------------------------------------------------------------------------- */

static int absent_set(const char *val, const struct kernel_param *kp)
{
	unsigned long flags;
	int n, err = kstrtoint(val, 0, &n);

	if (err)
		return err;
	if (n < -1 || n >= (int)ARRAY_SIZE(chips))
		return -EINVAL;
	spin_lock_irqsave(&line_lock, flags);
	if (absent_chip >= 0) {
		chips[absent_chip].gone = false;
		enter(&chips[absent_chip], CHIP_IDLE);
	}
	absent_chip = n;
	if (n >= 0)
		chips[n].gone = true;
	spin_unlock_irqrestore(&line_lock, flags);
	return 0;
}

static int shorted_set(const char *val, const struct kernel_param *kp)
{
	unsigned long flags;
	bool on;
	int err = kstrtobool(val, &on);

	if (err)
		return err;
	spin_lock_irqsave(&line_lock, flags);
	shorted = on;
	spin_unlock_irqrestore(&line_lock, flags);
	return 0;
}

static int us_set(const char *val, const struct kernel_param *kp)
{
	unsigned long flags;
	int n, err = kstrtoint(val, 0, &n);

	if (err)
		return err;
	if (n < 1 || n > 10000)
		return -EINVAL;
	spin_lock_irqsave(&line_lock, flags);
	*(int *)kp->arg = n;
	spin_unlock_irqrestore(&line_lock, flags);
	return 0;
}

static int no_set(const char *val, const struct kernel_param *kp)
{
	return -EPERM;
}

static int int_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(*(int *)kp->arg));
}

static int bool_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%d\n", READ_ONCE(*(bool *)kp->arg));
}

static int u64_get(char *buf, const struct kernel_param *kp)
{
	unsigned long flags;
	u64 n;

	spin_lock_irqsave(&line_lock, flags);
	n = *(u64 *)kp->arg;
	spin_unlock_irqrestore(&line_lock, flags);
	return sysfs_emit(buf, "%llu\n", (unsigned long long)n);
}

/* "0-15:N 15-30:N ... 1000-:N" */
static int lows_get(char *buf, const struct kernel_param *kp)
{
	u64 counts[ARRAY_SIZE(band_us)];
	unsigned long flags;
	int i, len = 0;

	spin_lock_irqsave(&line_lock, flags);
	memcpy(counts, band_count, sizeof(counts));
	spin_unlock_irqrestore(&line_lock, flags);
	for (i = 0; i < ARRAY_SIZE(band_us); i++) {
		if (i + 1 < ARRAY_SIZE(band_us))
			len += sysfs_emit_at(buf, len, "%d-%d:%llu ", band_us[i], band_us[i + 1],
					     (unsigned long long)counts[i]);
		else
			len += sysfs_emit_at(buf, len, "%d-:%llu\n", band_us[i],
					     (unsigned long long)counts[i]);
	}
	return len;
}

static const struct kernel_param_ops absent_ops = { .set = absent_set, .get = int_get };
static const struct kernel_param_ops shorted_ops = { .set = shorted_set, .get = bool_get };
static const struct kernel_param_ops us_ops = { .set = us_set, .get = int_get };
static const struct kernel_param_ops count_ops = { .set = no_set, .get = u64_get };
static const struct kernel_param_ops lows_ops = { .set = no_set, .get = lows_get };

module_param_cb(absent, &absent_ops, &absent_chip, 0644);
MODULE_PARM_DESC(absent, "index of a chip taken off the bus, -1 for none");
module_param_cb(shorted, &shorted_ops, &shorted, 0644);
MODULE_PARM_DESC(shorted, "the line held low");
module_param_cb(write0_us, &us_ops, &write0_us, 0644);
MODULE_PARM_DESC(write0_us, "a low at least this long is a write-0 slot");
module_param_cb(reset_us, &us_ops, &reset_us, 0644);
MODULE_PARM_DESC(reset_us, "a low at least this long is a reset");
module_param_cb(resets, &count_ops, &resets, 0444);
module_param_cb(slots, &count_ops, &slots, 0444);
module_param_cb(pullups, &count_ops, &pullups, 0444);
module_param_cb(lows, &lows_ops, NULL, 0444);
MODULE_PARM_DESC(lows, "lows seen, by length in microseconds");

static int __init line_init(void)
{
	struct w1_gpio_platform_data pdata = {};
	int i, err;

	for (i = 0; i < ARRAY_SIZE(chips); i++) {
		chips[i].rom[7] = sim_crc8(chips[i].rom, 7);
		power_on(&chips[i]);
	}
	err = gpiochip_add_data(&line_chip, NULL);
	if (err)
		return err;
	gpiod_add_lookup_table(&lookup);
	pdev = platform_device_register_data(NULL, "w1-gpio", PLATFORM_DEVID_NONE, &pdata,
					     sizeof(pdata));
	if (IS_ERR(pdev)) {
		gpiod_remove_lookup_table(&lookup);
		gpiochip_remove(&line_chip);
		return PTR_ERR(pdev);
	}
	return 0;
}

static void __exit line_exit(void)
{
	platform_device_unregister(pdev);
	gpiod_remove_lookup_table(&lookup);
	gpiochip_remove(&line_chip);
}

module_init(line_init);
module_exit(line_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QX517 test: a GPIO line carrying simulated 1-Wire chips, for w1-gpio");
