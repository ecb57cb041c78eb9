import { knownStatus, profileLabels, statusColour } from './presence';

// The status others see, as a small coloured line. `status` is the record's displayStatus.
export function StatusBadge({ status }: { status: string | null | undefined }) {
  return (
    <span className="status-badge" style={{ color: statusColour(status) }} data-status={knownStatus(status)}>
      ● {profileLabels[knownStatus(status)]}
    </span>
  );
}
