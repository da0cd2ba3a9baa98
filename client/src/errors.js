/**
 * The text a page shows for a failure: the message of an Error raised by the
 * client's own code (the store's "Таймер не найден", for one), else the
 * operation's fixed text. The shell refuses every command with a plain text,
 * so failures from the shell or the database always show the fixed text.
 */
export function failureText(failure, fixedText) {
  return failure instanceof Error ? failure.message : fixedText;
}
