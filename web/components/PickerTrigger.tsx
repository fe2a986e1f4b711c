// The button that opens a picker's dialog: the chosen value on one line and a chevron.
import { ChevronIcon } from "./PickerIcons.tsx";

export function PickerTrigger({
  id,
  label,
  value,
  open,
  disabled,
  invalid = false,
  onOpen,
}: {
  id?: string;
  label: string;
  value: string;
  open: boolean;
  disabled?: boolean;
  invalid?: boolean;
  onOpen(): void;
}) {
  return (
    <button
      type="button"
      id={id}
      className="picker-trigger"
      aria-label={label + "，" + value}
      aria-haspopup="dialog"
      aria-expanded={open}
      disabled={disabled}
      onClick={onOpen}
    >
      <span className={invalid ? "picker-trigger-value picker-trigger-invalid" : "picker-trigger-value"}>{value}</span>
      <ChevronIcon className={open ? "picker-trigger-chevron picker-trigger-chevron-open" : "picker-trigger-chevron"} />
    </button>
  );
}
