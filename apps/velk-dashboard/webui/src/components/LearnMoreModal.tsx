// Why there is no registration; can open the developer site in the browser.
import { currentShell } from '../ipc/shell';
import type { ReactNode } from 'react';
import { CodeIcon, DevicesIcon, SecurityIcon, ServerIcon } from './icons';
import { SetUpServersLink } from './OutsideEndpoints';
import styles from './Onboarding.module.css';

export const DEVELOPER_SITE = 'https://velk.dev';

async function openDeveloperSite(): Promise<void> {
  try {
    const shell = currentShell();
    if (!shell) throw new Error('no shell');
    await shell.invoke('plugin:opener|open_url', { url: DEVELOPER_SITE });
  } catch {
    window.open(DEVELOPER_SITE, '_blank');
  }
}

const SECTIONS: { Icon: typeof SecurityIcon; title: string; text: ReactNode }[] = [
  { Icon: SecurityIcon, title: 'Your name comes with a key', text: 'Choosing your name generates a cryptographic key on this device. That key is your identity — no username, no password, no email. Nothing is registered anywhere.' },
  { Icon: DevicesIcon, title: 'Your data stays yours', text: 'What you create is stored on your own devices and shared directly with the people and devices you choose. No middleman keeps a copy.' },
  {
    Icon: ServerIcon,
    title: 'Devices talk to each other',
    // The servers are build settings that point at this computer until
    // someone sets them up: say what works without them.
    text: (
      <>
        Your devices and your contacts' devices connect directly. On one network that needs no server at all: codes
        carry this device's address, and devices nearby find each other. Across networks, devices meet through a relay
        server, and finding people by name takes a directory server; Velk uses them once they are set up
        (<SetUpServersLink>how</SetUpServersLink>). Offline? Everything keeps working locally and syncs up when you reconnect.
      </>
    ),
  },
];

export function LearnMoreModal() {
  return (
    <div className={styles.learnMoreModal} data-testid="tech-content">
      <h2 className={styles.techTitle}>No accounts needed</h2>
      <p className={styles.visionIntro}>
        Velk has no sign-up because there's nothing to sign up to: no company server, no user database. Your identity is
        created right here, on your device.
      </p>
      {SECTIONS.map(({ Icon, title, text }) => (
        <div key={title} className={styles.visionSection}>
          <h3 className={styles.visionTitle}><Icon className={styles.visionIcon} />{title}</h3>
          <p className={styles.visionText}>{text}</p>
        </div>
      ))}
      <div className={styles.visionSection}>
        <h3 className={styles.visionTitle}><CodeIcon className={styles.visionIcon} />Built in the open</h3>
        <p className={styles.visionText}>
          Velk is an open stack. If you want to look under the hood — or build your own app on it — everything is at{' '}
          <button className={styles.devSite} onClick={() => void openDeveloperSite()}>{new URL(DEVELOPER_SITE).host}</button>.
        </p>
      </div>
    </div>
  );
}
