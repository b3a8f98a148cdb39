import type { Ref } from 'preact';
import { X } from './icons';

/** The small × button in the heading of a dialog or panel. */
export function CloseButton({
  label,
  class: className,
  onClick,
  buttonRef,
  size = 16,
}: {
  label: string;
  class: string;
  onClick: () => void;
  buttonRef?: Ref<HTMLButtonElement>;
  size?: number;
}) {
  return (
    <button ref={buttonRef} type="button" class={className} aria-label={label} title={label} onClick={onClick}>
      <X size={size} aria-hidden="true" />
    </button>
  );
}
