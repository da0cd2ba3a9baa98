// The timer presets in timer.db. The database is opened once per run of the
// client, on the first store call; the table is created when missing and an
// empty table gets the two example presets. Failures pass through unchanged
// (the shell's refusal texts), except the store's own "Таймер не найден" Error.
import { DatabaseHandle, databaseUrl } from '../api/commands.js';

export const SCHEMA_SQL = `
  PRAGMA foreign_keys=ON;
  CREATE TABLE IF NOT EXISTS timer (
    title VARCHAR(200) NOT NULL,
    pomodoro_time INTEGER NOT NULL,
    break_time INTEGER NOT NULL,
    break_long_time INTEGER NOT NULL,
    count_pomodoro INTEGER NOT NULL,
    id INTEGER NOT NULL,
    PRIMARY KEY (id)
  );`;

export const SEED_SQL = `
  INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) VALUES
  ('Timer mini example', 10, 3, 15, 2), ('Timer max example', 90, 10, 40, 8)
`;

const COUNT_TIMERS_SQL = 'SELECT COUNT(*) as cnt FROM timer';
export const LIST_TIMERS_SQL =
  'SELECT id, title, pomodoro_time, count_pomodoro FROM timer ORDER BY id DESC';
export const GET_TIMER_SQL = 'SELECT * FROM timer WHERE id = ?';
export const INSERT_TIMER_SQL =
  'INSERT INTO timer (title, pomodoro_time, break_time, break_long_time, count_pomodoro) VALUES (?, ?, ?, ?, ?)';
export const UPDATE_TIMER_SQL =
  'UPDATE timer SET title = ?, pomodoro_time = ?, break_time = ?, break_long_time = ?, count_pomodoro = ? WHERE id = ?';
export const DELETE_TIMER_SQL = 'DELETE FROM timer WHERE id = ?';

// The one promise of the opened database; set before anything is awaited so
// that concurrent first calls share one opening. A failed opening stays here
// and every later call fails with the same value.
let databasePromise = null;

async function seedTimersIfEmpty(db) {
  const rows = await db.select(COUNT_TIMERS_SQL);
  const count = rows?.[0]?.cnt ?? 0;
  if (count === 0) {
    await db.execute(SEED_SQL);
  }
}

async function openDatabase() {
  try {
    const db = await DatabaseHandle.load(await databaseUrl());
    await db.execute(SCHEMA_SQL);
    await seedTimersIfEmpty(db);
    return db;
  } catch (failure) {
    console.error('Ошибка инициализации базы данных', failure);
    throw failure;
  }
}

/** The client's one database handle, opening the database on the first call. */
export function getDatabase() {
  if (databasePromise === null) {
    databasePromise = openDatabase();
  }
  return databasePromise;
}

/** Listed presets (id, title, pomodoro_time, count_pomodoro), largest id first. */
export async function listTimers() {
  const db = await getDatabase();
  return db.select(LIST_TIMERS_SQL);
}

/** The preset with `id`; rejects with Error "Таймер не найден" when there is none. */
export async function getTimer(id) {
  const db = await getDatabase();
  const rows = await db.select(GET_TIMER_SQL, [id]);
  if (!Array.isArray(rows) || rows.length === 0) {
    throw new Error('Таймер не найден');
  }
  return rows[0];
}

export async function createTimer(title, pomodoro_time, break_time, break_long_time, count_pomodoro) {
  const db = await getDatabase();
  return db.execute(INSERT_TIMER_SQL, [title, pomodoro_time, break_time, break_long_time, count_pomodoro]);
}

export async function updateTimer(id, title, pomodoro_time, break_time, break_long_time, count_pomodoro) {
  const db = await getDatabase();
  return db.execute(UPDATE_TIMER_SQL, [title, pomodoro_time, break_time, break_long_time, count_pomodoro, id]);
}

export async function deleteTimer(id) {
  const db = await getDatabase();
  return db.execute(DELETE_TIMER_SQL, [id]);
}
